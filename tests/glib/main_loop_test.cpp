#include "qxrtc_glib/main_loop.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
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

// The answer may come inside `start`, later from the loop, or from another thread; one that
// never comes ends the wait at its bound.
TEST(MainLoopTest, AwaitReturnsTheAnswerWhereverItComesFrom)
{
	using namespace std::chrono_literals;
	MainLoop loop;
	EXPECT_EQ(loop.await<int>([](std::function<void(int)> answer) { answer(1); }, 5s), 1);
	EXPECT_EQ(loop.await<int>([&](std::function<void(int)> answer) { loop.post([answer] { answer(2); }); }, 5s), 2);
	std::thread other;
	EXPECT_EQ(loop.await<int>(
		      [&](std::function<void(int)> answer) {
			      other = std::thread([answer] {
				      answer(3);
				      answer(4);
			      });
		      },
		      5s),
		  3);
	other.join();
	std::function<void(int)> kept;
	EXPECT_FALSE(loop.await<int>([&](std::function<void(int)> answer) { kept = std::move(answer); }, 10ms));
	// Too late: dropped, and harmless.
	loop.run([&] { kept(5); });
}

} // namespace
