/*
 * Drives `Timer` on a private context that the test's own thread iterates, so callbacks run inside
 * `runUntil` and `runFor` and can change plain locals without a lock. A test first waits for the
 * calls it expects, then often iterates a little longer so that an unwanted extra call would show.
 * The use count of a shared pointer captured by a callback tells when the timer let go of that
 * callback.
 */
#include "qxrtc_glib/timer.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "context_runner.h"

namespace {

using namespace std::chrono_literals;
using glib_test::ContextRunner;
using qxrtc_glib::Timer;

TEST(TimerTest, OneShotFiresOnceAndIsNoLongerPending)
{
	ContextRunner runner;
	Timer timer;
	int calls = 0;
	timer.once(runner.context(), 5ms, [&] { ++calls; });
	EXPECT_TRUE(timer.pending());
	ASSERT_TRUE(runner.runUntil([&] { return calls > 0; }));
	runner.runFor(30ms);
	EXPECT_EQ(calls, 1);
	EXPECT_FALSE(timer.pending());
}

TEST(TimerTest, RepeatingFiresUntilCancelled)
{
	ContextRunner runner;
	Timer timer;
	int calls = 0;
	timer.every(runner.context(), 2ms, [&] { ++calls; });
	ASSERT_TRUE(runner.runUntil([&] { return calls >= 3; }));
	EXPECT_TRUE(timer.pending());
	timer.cancel();
	const int atCancel = calls;
	runner.runFor(20ms);
	EXPECT_EQ(calls, atCancel);
	EXPECT_FALSE(timer.pending());
}

// Cancelling, restarting and destroying all remove what was pending, and release what its
// callback held.
TEST(TimerTest, WhatIsReplacedNeverFires)
{
	ContextRunner runner;
	auto held = std::make_shared<int>(0);
	int first = 0;
	int second = 0;
	Timer cancelled;
	cancelled.once(runner.context(), 1ms, [&first, held] { ++first; });
	cancelled.cancel();
	// The context has not been iterated yet: cancelling itself releases the callback's copy, which
	// leaves the one in this test.
	EXPECT_EQ(held.use_count(), 1);

	Timer restarted;
	restarted.once(runner.context(), 1ms, [&first, held] { ++first; });
	// Starting a pending timer again replaces its callback, so `first` must stay 0 although its
	// delay would also have passed.
	restarted.once(runner.context(), 1ms, [&second] { ++second; });
	EXPECT_EQ(held.use_count(), 1);
	{
		Timer destroyed;
		destroyed.every(runner.context(), 1ms, [&first, held] { ++first; });
		EXPECT_EQ(held.use_count(), 2);
	}
	EXPECT_EQ(held.use_count(), 1);
	ASSERT_TRUE(runner.runUntil([&] { return second > 0; }));
	runner.runFor(20ms);
	EXPECT_EQ(first, 0);
	EXPECT_EQ(second, 1);
}

// A callback may destroy the timer that called it, one-shot or repeating, or start it again.
TEST(TimerTest, CallbackMayDestroyOrRestartItsTimer)
{
	ContextRunner runner;
	for (const bool repeating : {false, true}) {
		auto timer = std::make_unique<Timer>();
		auto held = std::make_shared<int>(0);
		int calls = 0;
		std::function<void()> fire = [&, held] {
			++calls;
			// This destroys the timer while its callback is still running, so the callback and
			// what it captured must outlive the call.
			timer.reset();
		};
		if (repeating) {
			timer->every(runner.context(), 1ms, fire);
		} else {
			timer->once(runner.context(), 1ms, fire);
		}
		// Drops this test's copy of the callback, which also holds `held`; otherwise the count
		// below would be 2 even after the timer released its own.
		fire = nullptr;
		ASSERT_TRUE(runner.runUntil([&] { return !timer; })) << "repeating " << repeating;
		runner.runFor(10ms);
		EXPECT_EQ(calls, 1) << "repeating " << repeating;
		EXPECT_EQ(held.use_count(), 1) << "repeating " << repeating;
	}

	Timer again;
	int calls = 0;
	// `fire` captures itself by reference to pass itself on: calls 1 and 2 start the timer again,
	// call 3 does not, so nothing is pending afterwards.
	std::function<void()> fire = [&] {
		if (++calls < 3) {
			again.once(runner.context(), 1ms, fire);
		}
	};
	again.once(runner.context(), 1ms, fire);
	ASSERT_TRUE(runner.runUntil([&] { return calls == 3; }));
	EXPECT_FALSE(again.pending());
}

TEST(TimerTest, ExceptionEndsInAWarningNamingTheTimer)
{
	ContextRunner runner;
	glib_test::WarningCapture warnings;
	Timer timer("a test timer");
	int calls = 0;
	timer.every(runner.context(), 1ms, [&] {
		++calls;
		throw std::runtime_error("boom\x01");
	});
	// A second call shows that the repeating timer goes on after its callback threw.
	ASSERT_TRUE(runner.runUntil([&] { return calls >= 2; }));
	timer.cancel();
	EXPECT_NE(warnings.text.find("a test timer ended by an exception: boom"), std::string::npos) << warnings.text;
	EXPECT_EQ(warnings.text.find('\x01'), std::string::npos);
}

TEST(TimerTest, DetachedFiresOnceOnTheContextsThread)
{
	ContextRunner runner;
	int calls = 0;
	std::thread::id firedOn;
	std::thread poster([&] {
		Timer::detached(runner.context(), 0ms, [&] {
			++calls;
			firedOn = std::this_thread::get_id();
		});
	});
	// The context is first iterated after the posting thread has ended, so the callback can run
	// only on this thread.
	poster.join();
	ASSERT_TRUE(runner.runUntil([&] { return calls > 0; }));
	runner.runFor(10ms);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(firedOn, std::this_thread::get_id());
}

} // namespace
