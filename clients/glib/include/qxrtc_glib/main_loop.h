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
// `run` is the one way to run something on the loop and wait for it, and `await` the one way
// to start something there and wait for the answer it gives later; nothing else waits for the
// loop by hand. Tasks are ended with a warning if they throw (qxrtc_glib/guarded.h).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
	// Runs `start` on the loop thread (as `run` does), handing it an `answer` to call once, on
	// any thread, now or later; waits up to `bound` for that call and returns what it was
	// given, or nothing if it did not come in time. An answer after that is dropped. Not on
	// the loop thread when the answer comes from the loop.
	template <typename T>
	std::optional<T> await(const std::function<void(std::function<void(T)> answer)> &start,
			       std::chrono::milliseconds bound);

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

template <typename T>
std::optional<T> MainLoop::await(const std::function<void(std::function<void(T)> answer)> &start,
				 std::chrono::milliseconds bound)
{
	// Shared with the answer, which may come after the wait gave up.
	struct Awaited {
		std::mutex mutex;
		std::condition_variable answered;
		std::optional<T> value; // guarded by `mutex`
	};
	const auto awaited = std::make_shared<Awaited>();
	run([&] {
		start([awaited](T value) {
			std::lock_guard lock(awaited->mutex);
			if (!awaited->value) {
				awaited->value = std::move(value);
				awaited->answered.notify_all();
			}
		});
	});
	std::unique_lock lock(awaited->mutex);
	awaited->answered.wait_for(lock, bound, [&] { return awaited->value.has_value(); });
	return awaited->value;
}

} // namespace qxrtc_glib
