#pragma once

#include <chrono>
#include <functional>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace qxrtc_janus {

// One pending deadline on a GLib main context. Made, started, cancelled and destroyed on the
// thread that runs the context, where `fire` is called once, unless cancelled first. `fire`
// must not throw.
class LoopTimer {
public:
	LoopTimer() = default;
	LoopTimer(const LoopTimer &) = delete;
	LoopTimer &operator=(const LoopTimer &) = delete;
	~LoopTimer();

	// Replaces a pending deadline with one `after` from now.
	void start(GMainContext *context, std::chrono::milliseconds after, std::function<void()> fire);
	void cancel();
	bool pending() const { return source != nullptr; }

private:
	static int expired(void *self);

	GSource *source = nullptr;
	std::function<void()> action;
};

} // namespace qxrtc_janus
