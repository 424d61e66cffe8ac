#include "qxrtc_glib/bus_watch.h"

#include <mutex>

#include "qxrtc_glib/guarded.h"

namespace qxrtc_glib {
namespace {

// Made on the thread that sets the watch, read on the threads that post: the hand-over goes
// through a lock of ours, one a thread sanitizer sees (GStreamer's own are invisible to it).
struct Reader {
	Reader(BusWatch::Handler handlerOfBus, const char *name)
	{
		std::lock_guard lock(mutex);
		handler = std::move(handlerOfBus);
		where = name;
	}
	std::mutex mutex;
	BusWatch::Handler handler; // guarded by `mutex`
	const char *where;         // guarded by `mutex`
};

// A sync handler that answers GST_BUS_DROP owns the message: it is released here.
GstBusSyncReply readAndDrop(GstBus *, GstMessage *message, gpointer data)
{
	auto *reader = static_cast<Reader *>(data);
	{
		std::lock_guard lock(reader->mutex);
		guarded(reader->where, [&] { reader->handler(message); });
	}
	gst_message_unref(message);
	return GST_BUS_DROP;
}

void deleteReader(gpointer data)
{
	delete static_cast<Reader *>(data);
}

} // namespace

void BusWatch::watch(GstElement *pipeline, Handler handler, const char *where)
{
	remove();
	bus = Owned<GstBus>::adopt(gst_element_get_bus(pipeline));
	if (bus) {
		gst_bus_set_sync_handler(bus.get(), readAndDrop, new Reader(std::move(handler), where), deleteReader);
	}
}

void BusWatch::remove() noexcept
{
	if (bus) {
		gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
		bus.reset();
	}
}

} // namespace qxrtc_glib
