// Timer outcomes are told apart by order, never by elapsed time: a sentinel timer with a
// later deadline on the same loop fires after anything due earlier.
#include "kelp/io_service.h"
#include "kelp/timer.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kelp {
namespace {

class TimerTest : public ::testing::Test {
protected:
	void SetUp() override { service->start(); }

	// Waits until a timer due `ms` from now has fired: everything due before it has fired too.
	void passDeadline(int ms)
	{
		test::Counter fired;
		auto sentinel = service->createTimer();
		sentinel->start(ms, false, [&fired] { fired.add(); });
		ASSERT_TRUE(fired.waitFor(1));
	}

	template <typename F> void onWorker(F function) { service->invoke(FunctionView<void()>(function)); }

	std::shared_ptr<IOService> service = std::make_shared<IOService>();
};

TEST_F(TimerTest, OneShotFiresOnceOnTheWorker)
{
	auto timer = service->createTimer();
	ASSERT_NE(timer, nullptr);
	test::Counter fired;
	std::thread::id firedOn;
	timer->start(1, false, [&] {
		firedOn = std::this_thread::get_id();
		fired.add();
	});
	ASSERT_TRUE(fired.waitFor(1));
	passDeadline(20);
	EXPECT_EQ(fired.get(), 1);
	EXPECT_NE(firedOn, std::this_thread::get_id());
}

TEST_F(TimerTest, RepeatingTimerFiresUntilCancelled)
{
	constexpr int wanted = 5;
	auto timer = service->createTimer();
	std::atomic<int> calls{0};
	test::Counter fired;
	timer->start(1, true, [&] {
		if (++calls == wanted) {
			timer->cancel();
		}
		fired.add();
	});
	ASSERT_TRUE(fired.waitFor(wanted));
	passDeadline(20);
	EXPECT_EQ(calls, wanted);
}

TEST_F(TimerTest, StartThatMustDoNothing)
{
	struct Case {
		const char *name;
		int interval;
		bool cancelFirst;
	};
	for (const Case &c :
	     {Case{"zero interval", 0, false}, Case{"negative interval", -5, false}, Case{"after cancel", 1, true}}) {
		SCOPED_TRACE(c.name);
		auto timer = service->createTimer();
		if (c.cancelFirst) {
			timer->cancel();
		}
		std::atomic<bool> fired{false};
		timer->start(c.interval, false, [&fired] { fired = true; });
		passDeadline(20);
		EXPECT_FALSE(fired);
	}
}

TEST_F(TimerTest, RestartReplacesThePendingWait)
{
	auto timer = service->createTimer();
	std::atomic<int> replaced{0};
	test::Counter fired;
	timer->start(1, true, [&replaced] { ++replaced; });
	timer->start(20, false, [&fired] { fired.add(); });
	ASSERT_TRUE(fired.waitFor(1));
	passDeadline(40);
	EXPECT_EQ(replaced, 0);
	EXPECT_EQ(fired.get(), 1);
}

TEST_F(TimerTest, RestartAfterTheOldWaitAlreadyExpired)
{
	// The old wait expires while its own task still holds the worker, so its expiry may be
	// ready to run when the restart comes; it must still not call back.
	for (int round = 0; round < 20; ++round) {
		SCOPED_TRACE(round);
		auto timer = service->createTimer();
		std::atomic<int> replaced{0};
		test::Counter fired;
		onWorker([&] {
			timer->start(1, false, [&replaced] { ++replaced; });
			auto expired = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
			while (std::chrono::steady_clock::now() < expired) {
				std::this_thread::yield();
			}
			auto hop = [&] { timer->start(1, false, [&fired] { fired.add(); }); };
			// A hop through the queue lets the loop collect the expired wait first.
			service->post(test::task(hop));
		});
		ASSERT_TRUE(fired.waitFor(1));
		passDeadline(20);
		EXPECT_EQ(replaced, 0);
	}
}

TEST_F(TimerTest, CancelFromAnotherThreadStopsCallbacks)
{
	auto timer = service->createTimer();
	test::Counter fired;
	std::atomic<bool> cancelled{false};
	std::atomic<int> afterCancel{0};
	timer->start(1, true, [&] {
		if (cancelled) {
			++afterCancel;
		}
		fired.add();
	});
	ASSERT_TRUE(fired.waitFor(2));
	timer->cancel();
	// A callback already under way may finish; none begins after the next task boundary.
	auto noop = [] {};
	onWorker(noop);
	cancelled = true;
	passDeadline(20);
	EXPECT_EQ(afterCancel, 0);
}

} // namespace
} // namespace kelp
