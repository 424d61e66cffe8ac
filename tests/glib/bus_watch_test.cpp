#include "qxrtc_glib/bus_watch.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

using qxrtc_glib::BusWatch;
using qxrtc_glib::Owned;

class BusWatchTest : public ::testing::Test {
protected:
	static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

	// Posts an application message while holding a reference of its own; the count of
	// references left after the post (1: ours only, when the watch released its own).
	int postAndCount(const char *name)
	{
		GstMessage *message =
		    gst_message_new_application(GST_OBJECT(pipeline.get()), gst_structure_new_empty(name));
		auto kept = Owned<GstMessage>::ref(message);
		gst_bus_post(bus.get(), message);
		const GstMiniObject *counted = GST_MINI_OBJECT_CAST(kept.get());
		return counted ? counted->refcount : -1;
	}

	Owned<GstElement> pipeline = Owned<GstElement>::refSink(gst_pipeline_new("watched"));
	Owned<GstBus> bus = Owned<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
};

// Handled, ignored or thrown at: every message is released, none left on the bus.
TEST_F(BusWatchTest, ReleasesEveryMessageItIsHanded)
{
	BusWatch watch;
	std::atomic<int> seen{0};
	watch.watch(pipeline.get(), [&](GstMessage *message) {
		++seen;
		const char *name = gst_structure_get_name(gst_message_get_structure(message));
		if (g_str_equal(name, "throw")) {
			throw std::runtime_error("a handler's fault");
		}
	});
	EXPECT_EQ(postAndCount("handled"), 1);
	EXPECT_EQ(postAndCount("throw"), 1);
	std::thread other([&] { EXPECT_EQ(postAndCount("elsewhere"), 1); });
	other.join();
	EXPECT_EQ(seen.load(), 3);
	EXPECT_FALSE(gst_bus_have_pending(bus.get()));
}

// The handler runs on the posting thread, and removing the watch lets go of it and of what
// it holds; messages after that stay on the bus for whoever reads it next.
TEST_F(BusWatchTest, RemovedWatchHearsNothingAndReleasesItsHandler)
{
	auto held = std::make_shared<int>(0);
	std::thread::id calledOn;
	int seen = 0;
	{
		BusWatch watch;
		watch.watch(pipeline.get(), [&, held](GstMessage *) {
			++seen;
			calledOn = std::this_thread::get_id();
		});
		EXPECT_TRUE(watch.watching());
		std::thread poster([&] { postAndCount("before"); });
		const std::thread::id posterId = poster.get_id();
		poster.join();
		EXPECT_EQ(calledOn, posterId);
		EXPECT_EQ(held.use_count(), 2);
	}
	EXPECT_EQ(held.use_count(), 1);
	EXPECT_EQ(postAndCount("after"), 2);
	EXPECT_EQ(seen, 1);
	EXPECT_TRUE(gst_bus_have_pending(bus.get()));
	gst_bus_set_flushing(bus.get(), TRUE);
}

} // namespace
