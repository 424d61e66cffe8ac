// Many start/stop cycles of a publisher into a real Janus leave nothing behind: the process's
// descriptors, threads and GStreamer's objects come back to what they were after the first
// cycles. Run with GStreamer's leaks tracer (GST_TRACERS=leaks), which tracks the objects.

#include <gst/gst.h>

#include <filesystem>

#include "client_fixture.h"
#include "qxrtc_glib/gst_owned.h"

namespace qxtest {
namespace {

#ifdef QX_JANUS_SANITIZED
// A sanitizer makes each cycle several times slower; fewer still show a per-cycle leak.
constexpr int kCycles = 25;
#else
constexpr int kCycles = 200;
#endif
// The cycles after which the process is taken as warm: the first ones make what lives for
// the process (GStreamer's registry and type caches, the library's loop and notifier threads).
constexpr int kWarmCycles = 3;
// How long what a cycle ended may take to go (threads that GLib's pools keep idle for a while).
constexpr std::chrono::seconds kSettleBound{20};

size_t entriesOf(const char *folder)
{
	size_t count = 0;
	for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder)) {
		++count;
	}
	return count;
}

// GStreamer's objects made less those finalized since `start`, as its leaks tracer keeps
// them (by type and address only: asking it for its live objects themselves would take and
// drop references to objects of other threads).
class GstObjectBalance {
public:
	GstObjectBalance()
	{
		GList *tracers = gst_tracing_get_active_tracers();
		for (GList *item = tracers; item; item = item->next) {
			if (std::string(G_OBJECT_TYPE_NAME(item->data)) == "GstLeaksTracer") {
				tracer = qxrtc_glib::Owned<GstTracer>::ref(GST_TRACER(item->data));
			}
		}
		g_list_free_full(tracers, gst_object_unref);
	}
	~GstObjectBalance()
	{
		if (tracer) {
			g_signal_emit_by_name(tracer.get(), "activity-stop-tracking");
		}
	}
	GstObjectBalance(const GstObjectBalance &) = delete;
	GstObjectBalance &operator=(const GstObjectBalance &) = delete;

	bool available() const { return static_cast<bool>(tracer); }
	void start() { g_signal_emit_by_name(tracer.get(), "activity-start-tracking"); }
	// Made less finalized since `start`: an object made since and gone is in neither list.
	int64_t net()
	{
		qxrtc_glib::Owned<GstStructure> checkpoint;
		g_signal_emit_by_name(tracer.get(), "activity-get-checkpoint", checkpoint.out());
		if (checkpoint) {
			balance += sizeOf(checkpoint.get(), "objects-created-list") -
				   sizeOf(checkpoint.get(), "objects-removed-list");
		}
		return balance;
	}

private:
	static int64_t sizeOf(const GstStructure *checkpoint, const char *field)
	{
		const GValue *list = gst_structure_get_value(checkpoint, field);
		return list ? static_cast<int64_t>(gst_value_list_get_size(list)) : 0;
	}

	qxrtc_glib::Owned<GstTracer> tracer;
	int64_t balance = 0;
};

struct Resources {
	size_t descriptors = 0;
	size_t threads = 0;

	static Resources now() { return {entriesOf("/proc/self/fd"), entriesOf("/proc/self/task")}; }
	bool within(const Resources &bound) const
	{
		return descriptors <= bound.descriptors && threads <= bound.threads;
	}
};

class JanusCyclesTest : public JanusClientTest {
protected:
	// One start and stop as the output drives the library: login, the room, a stream with
	// media flowing, the join (a confirmed publish), the leave, everything released.
	void cycle(const std::string &room)
	{
		ASSERT_TRUE(login());
		qxrtc::CountedRef<qxrtc::IRoom> joined = createRoom(room);
		ASSERT_TRUE(joined);
		RoomObserver roomObserver;
		joined->setObserver(&roomObserver);
		qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
		ASSERT_TRUE(stream);
		stream->enableTracks(true, true);
		stream->setAudioFormat(true, 48000, 2);
		{
			MediaPusher pusher(stream);
			joined->setVideoProfile(MediaRecords::kWidth, MediaRecords::kHeight, 30);
			joined->join({}, {});
			ASSERT_TRUE(roomObserver.heard.waitFor("join-success"));
			joined->startPublishing();
			joined->leave(true);
			ASSERT_TRUE(roomObserver.heard.waitFor("leave-success"));
		}
		joined->setObserver(nullptr);
	}
};

TEST_F(JanusCyclesTest, ManyStartsAndStopsLeaveNoDescriptorThreadOrGstreamerObjectBehind)
{
	GstObjectBalance objects;
	ASSERT_TRUE(objects.available()) << "run with GST_TRACERS=leaks";
	const std::string room = roomName();
	Resources warm;
	for (int n = 1; n <= kCycles; ++n) {
		SCOPED_TRACE("cycle " + std::to_string(n));
		ASSERT_NO_FATAL_FAILURE(cycle(room));
		if (n == kWarmCycles) {
			warm = Resources::now();
			objects.start();
		}
	}
	const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
	Resources after = Resources::now();
	int64_t objectsLeft = objects.net();
	while ((!after.within(warm) || objectsLeft > 0) && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		after = Resources::now();
		objectsLeft = objects.net();
	}
	std::printf("after cycle %d: %zu descriptors, %zu threads; after cycle %d: %zu, %zu, and %lld GStreamer "
		    "objects more\n",
		    kWarmCycles, warm.descriptors, warm.threads, kCycles, after.descriptors, after.threads,
		    static_cast<long long>(objectsLeft));
	EXPECT_LE(after.descriptors, warm.descriptors);
	EXPECT_LE(after.threads, warm.threads);
	EXPECT_LE(objectsLeft, 0);
	EXPECT_GE(janusStats().webrtcUps, kCycles);
}

} // namespace
} // namespace qxtest
