#pragma once

// Timer: one deadline, or one period, on a GLib main context.
//
// Threads: a timer is started, cancelled, read and destroyed on the thread that runs its
// context; its callback is called there, from the context's dispatch, never inside `once` or
// `every`. The callback may start, cancel or destroy the very timer that called it.
// Exceptions: none leaves a callback; one thrown is ended with a warning naming the timer
// (qxrtc_glib/guarded.h).
// Lifetime: destroying (or cancelling) a timer removes its source: the callback is not called
// after, and what it captured is released then. A context must outlive the timers on it.

#include <chrono>
#include <functional>

#include "qxrtc_glib/owned.h"

namespace qxrtc_glib {

class Timer {
public:
	// `where` (a string that outlives the timer) names it in a warning about an exception.
	explicit Timer(const char *where = "a timer") noexcept : name(where) {}
	Timer(const Timer &) = delete;
	Timer &operator=(const Timer &) = delete;
	~Timer() { cancel(); }

	// Replaces whatever is pending with one call of `fire`, `after` from now.
	void once(GMainContext *context, std::chrono::milliseconds after, std::function<void()> fire);
	// Replaces whatever is pending with a call of `fire` every `period`, until cancelled.
	void every(GMainContext *context, std::chrono::milliseconds period, std::function<void()> fire);
	void cancel() noexcept;
	// A one-shot is no longer pending once its call has begun.
	bool pending() const noexcept { return static_cast<bool>(source); }

	// One call of `fire`, `after` from now, that nothing cancels: for a hand-over to the
	// context's thread out of the current call. `fire` decides itself whether it is still wanted
	// (a weak pointer). Callable on any thread.
	static void detached(GMainContext *context, std::chrono::milliseconds after, std::function<void()> fire,
			     const char *where = "a timer");

private:
	struct Slot;
	static int fired(void *slot);
	static void deleteSlot(void *slot);
	void start(GMainContext *context, std::chrono::milliseconds after, bool repeating, std::function<void()> fire);

	const char *const name;
	Owned<GSource> source;
};

} // namespace qxrtc_glib
