/*
 * Keeps at most one GLib timeout source, owned through `source` from `start` until it expires or
 * is cancelled.
 */
#include "loop_timer.h"

#include <glib.h>

namespace qxrtc_janus {

LoopTimer::~LoopTimer()
{
	cancel();
}

void LoopTimer::start(GMainContext *context, std::chrono::milliseconds after, std::function<void()> fire)
{
	cancel();
	action = std::move(fire);
	source = g_timeout_source_new(static_cast<guint>(after.count()));
	g_source_set_callback(source, reinterpret_cast<GSourceFunc>(&LoopTimer::expired), this, nullptr);
	g_source_attach(source, context);
}

void LoopTimer::cancel()
{
	if (source) {
		g_source_destroy(source);
		g_source_unref(source);
		source = nullptr;
	}
	action = nullptr;
}

int LoopTimer::expired(void *self)
{
	auto *timer = static_cast<LoopTimer *>(self);
	// The action is moved out and `source` cleared before the call, so `fire` may start the timer
	// again or destroy it: nothing of the timer is touched afterwards.
	std::function<void()> fire = std::move(timer->action);
	g_source_unref(timer->source);
	timer->source = nullptr;
	if (fire) {
		fire();
	}
	return G_SOURCE_REMOVE;
}

} // namespace qxrtc_janus
