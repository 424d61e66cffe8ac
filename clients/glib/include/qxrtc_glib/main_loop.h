#pragma once

// One GLib main loop on a thread of its own, with its own GMainContext: the thread on which
// Janus's WebSocket is read and written and GStreamer's webrtcbin signals are handled.
//
// Why one loop: libsoup and webrtcbin are both GLib code that pushes its events (a message
// from Janus, a candidate, an offer made, a bus error) to a main context, so signalling and
// media negotiation run in one order on one thread - nothing is polled, and the state of a
// room needs no lock between the two. The context is the library's own, never the host's
// default one, so a host that runs a GLib loop of its own (OBS does) is not involved.
//
// `run` is the one way to run something on the loop and wait for it; nothing else waits for
// the loop by hand. Tasks are ended with a warning if they throw (qxrtc_glib/guarded.h).

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "qxrtc_glib/owned.h"

namespace qxrtc_glib {

class MainLoop {
public:
	// Starts the thread; it runs until `stop` or destruction.
	MainLoop();
	MainLoop(const MainLoop &) = delete;
	MainLoop &operator=(const MainLoop &) = delete;
	~MainLoop();

	GMainContext *context() const { return mainContext.get(); }
	bool onLoopThread() const;

	// Runs `task` on the loop thread later, in order of posting; never inside the call.
	// False (and `task` dropped) once the loop has stopped. Any thread.
	bool post(std::function<void()> task);
	// Runs `task` on the loop thread and waits for it (at once when on the loop thread, or
	// on the caller's thread once the loop has stopped). Any thread.
	void run(const std::function<void()> &task);

	// Runs what is posted before, quits the loop and joins the thread. Later posts are dropped.
	// Not on the loop thread (there it does nothing).
	void stop();

private:
	static int drain(void *self);

	const Owned<GMainContext> mainContext;
	const Owned<GMainLoop> loop;
	// The tasks wait here, not in GLib: the hand-over is then one a thread sanitizer sees
	// (GLib's own locks are invisible to it).
	std::mutex mutex;
	// Guarded by `mutex`.
	std::deque<std::function<void()>> tasks;
	bool drainScheduled = false;
	bool stopped = false;
	std::thread thread;
};

} // namespace qxrtc_glib
