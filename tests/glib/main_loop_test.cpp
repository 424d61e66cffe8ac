#include "qxrtc_glib/main_loop.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qxrtc_glib::MainLoop;

TEST(MainLoopTest, RunFromAnotherThreadRunsOnTheLoopAndWaits)
{
	MainLoop loop;
	bool onLoop = false;
	bool ran = false;
	loop.run([&] {
		onLoop = loop.onLoopThread();
		ran = true;
	});
	EXPECT_TRUE(ran);
	EXPECT_TRUE(onLoop);
	EXPECT_FALSE(loop.onLoopThread());
}

// On the loop thread `run` runs at once, inside the call; posts keep their order.
TEST(MainLoopTest, RunOnTheLoopThreadRunsAtOnce)
{
	MainLoop loop;
	std::vector<int> order;
	loop.run([&] {
		loop.post([&] { order.push_back(3); });
		loop.run([&] { order.push_back(1); });
		order.push_back(2);
	});
	loop.run([] {});
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainLoopTest, AThrowingTaskLeavesTheLoopRunning)
{
	MainLoop loop;
	loop.post([] { throw std::runtime_error("posted"); });
	loop.run([] { throw std::runtime_error("run"); });
	bool ran = false;
	loop.run([&] { ran = true; });
	EXPECT_TRUE(ran);
}

TEST(MainLoopTest, StopRunsWhatWasPostedThenRefusesPosts)
{
	MainLoop loop;
	std::atomic<int> ran{0};
	for (int i = 0; i < 10; ++i) {
		loop.post([&] { ++ran; });
	}
	loop.stop();
	EXPECT_EQ(ran.load(), 10);
	EXPECT_FALSE(loop.post([&] { ++ran; }));
	// Stopped: `run` runs on the caller's thread.
	bool onCaller = false;
	loop.run([&] { onCaller = !loop.onLoopThread(); });
	EXPECT_TRUE(onCaller);
	EXPECT_EQ(ran.load(), 10);
}

} // namespace
