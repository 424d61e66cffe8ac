#pragma once

// BusWatch: the one reader of a pipeline's bus. Every message posted on the bus is handed to
// the handler and then released - handled or not, nothing is left on the bus and nothing is
// kept: a message kept would keep the element that posted it, and all that element holds.
//
// Threads: the handler is called on the thread that posts the message (a GStreamer sync
// handler), so it reads the message where it was written; it must hand anything it wants done
// elsewhere over (MainLoop::post) and must not block; calls come one at a time. It receives
// the message borrowed: a handler that wants it later takes a reference of its own
// (Owned<GstMessage>::ref).
// Exceptions: none leaves the handler; one thrown is ended with a warning naming the watch.
// Lifetime: `remove` (or destruction) detaches the handler from the bus; a call already under
// way on another thread may still finish after it, so the handler holds what it touches by
// value or weakly. The handler itself is released when GStreamer lets go of it.

#include <functional>

#include <gst/gst.h>

#include "qxrtc_glib/gst_owned.h"

namespace qxrtc_glib {

class BusWatch {
public:
	using Handler = std::function<void(GstMessage *message)>;

	BusWatch() = default;
	BusWatch(const BusWatch &) = delete;
	BusWatch &operator=(const BusWatch &) = delete;
	~BusWatch() { remove(); }

	// Becomes the reader of `pipeline`'s bus (replacing any sync handler on it). `where`, a
	// string that outlives the handler, names it in a warning.
	void watch(GstElement *pipeline, Handler handler, const char *where = "a bus handler");
	// Detaches the handler; at pipeline teardown, before the pipeline goes to NULL.
	void remove() noexcept;
	bool watching() const noexcept { return static_cast<bool>(bus); }

private:
	Owned<GstBus> bus;
};

} // namespace qxrtc_glib
