#include "qxrtc_glib/timer.h"

#include <limits>

#include "qxrtc_glib/guarded.h"

namespace qxrtc_glib {

// Owned by the source (freed by its destroy notify); GLib keeps it alive through a dispatch,
// so a callback that destroys its timer runs on to its end.
struct Timer::Slot {
	std::function<void()> fire;
	const char *where;
	bool repeating;
	// The timer whose source this is, or null for a detached one. Valid while the source is
	// not destroyed: a timer destroys its source before it goes.
	Timer *owner;
};

namespace {

guint toInterval(std::chrono::milliseconds span)
{
	if (span.count() <= 0) {
		return 0;
	}
	if (span.count() >= std::numeric_limits<guint>::max()) {
		return std::numeric_limits<guint>::max();
	}
	return static_cast<guint>(span.count());
}

GSource *attachTimeout(GMainContext *context, std::chrono::milliseconds after, GSourceFunc callback, void *slot,
		       GDestroyNotify release)
{
	GSource *source = g_timeout_source_new(toInterval(after));
	g_source_set_callback(source, callback, slot, release);
	g_source_attach(source, context);
	return source;
}

} // namespace

void Timer::deleteSlot(void *slot)
{
	delete static_cast<Slot *>(slot);
}

int Timer::fired(void *data)
{
	auto *slot = static_cast<Slot *>(data);
	if (!slot->repeating && slot->owner) {
		// No longer pending: the callback may start the timer again, or destroy it.
		std::exchange(slot->owner, nullptr)->source.reset();
	}
	guarded(slot->where, slot->fire);
	return slot->repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void Timer::start(GMainContext *context, std::chrono::milliseconds after, bool repeating, std::function<void()> fire)
{
	cancel();
	source.reset(attachTimeout(context, after, reinterpret_cast<GSourceFunc>(&Timer::fired),
				   new Slot{std::move(fire), name, repeating, this}, deleteSlot));
}

void Timer::once(GMainContext *context, std::chrono::milliseconds after, std::function<void()> fire)
{
	start(context, after, false, std::move(fire));
}

void Timer::every(GMainContext *context, std::chrono::milliseconds period, std::function<void()> fire)
{
	start(context, period, true, std::move(fire));
}

void Timer::cancel() noexcept
{
	if (source) {
		g_source_destroy(source.get());
		source.reset();
	}
}

void Timer::detached(GMainContext *context, std::chrono::milliseconds after, std::function<void()> fire,
		     const char *where)
{
	g_source_unref(attachTimeout(context, after, reinterpret_cast<GSourceFunc>(&Timer::fired),
				     new Slot{std::move(fire), where, false, nullptr}, deleteSlot));
}

} // namespace qxrtc_glib
