/*
 * Pins down how callables are handed to another thread. A FunctionView only refers to a callable
 * its caller keeps alive, FunctorPost owns its callable together with the captures, and
 * FunctorInvoke wraps a view and reports through its completion whether the call ran or was
 * dropped. Size and copy rules are checked at compile time, the rest at run time.
 */
#include "kelp/function_view.h"
#include "kelp/functor_wrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace kelp {
namespace {

static_assert(sizeof(FunctionView<void()>) == 2 * sizeof(void *));
static_assert(std::is_trivially_copyable_v<FunctionView<bool()>>);
// Views are made from lvalues only: a temporary would be gone before the call.
static_assert(!std::is_constructible_v<FunctionView<void()>, void (*&&)()>);

// Neither copyable nor movable: a view that compiles over it cannot have copied it.
struct Pinned {
	Pinned() = default;
	Pinned(const Pinned &) = delete;
	int calls = 0;
	int operator()() { return ++calls; }
};

TEST(FunctionViewTest, CopiesReachTheSameCallable)
{
	Pinned pinned;
	FunctionView<int()> view(pinned);
	FunctionView<int()> copy = view;
	EXPECT_EQ(view(), 1);
	EXPECT_EQ(copy(), 2);
	EXPECT_EQ(pinned.calls, 2);

	int seen = 0;
	// The count lives inside the lambda, so seen reaches 2 only if both views call this one
	// object; two copies would each count to 1.
	auto mutating = [&seen, own = 0]() mutable { seen = ++own; };
	FunctionView<void()> first(mutating);
	auto second = first;
	first();
	second();
	EXPECT_EQ(seen, 2);
}

TEST(FunctionViewTest, ReturnsExactlyWhatTheCallableReturned)
{
	for (bool expected : {false, true}) {
		SCOPED_TRACE(expected);
		auto callable = [expected] { return expected; };
		EXPECT_EQ(FunctionView<bool()>(callable)(), expected);
	}
	const auto constCallable = [] { return std::string("const"); };
	EXPECT_EQ(FunctionView<std::string()>(constCallable)(), "const");
}

TEST(FunctorPostTest, DestroyedUnrunNeverCallsAndReleasesCaptures)
{
	auto capture = std::make_shared<std::string>("text");
	bool called = false;
	{
		std::shared_ptr<FunctorWrapper> task(
		    new FunctorPost([capture, &called] { called = !capture->empty(); }));
		// One reference is the test's and one is held by the lambda inside the task.
		EXPECT_EQ(capture.use_count(), 2);
	}
	EXPECT_FALSE(called);
	EXPECT_EQ(capture.use_count(), 1);
}

TEST(FunctorPostTest, RunCallsTheCallableOnce)
{
	int calls = 0;
	std::shared_ptr<FunctorWrapper> task(new FunctorPost([&calls] { ++calls; }));
	task->run();
	EXPECT_EQ(calls, 1);
}

TEST(FunctorInvokeTest, WaitReportsRunOrDiscarded)
{
	for (bool runs : {true, false}) {
		SCOPED_TRACE(runs);
		int written = 0;
		auto call = [&written] { written = 42; };
		auto wrapper = std::make_shared<FunctorInvoke>(FunctionView<void()>(call));
		// Taken before the wrapper moves into the thread, because the pointer is empty afterwards.
		auto completion = wrapper->completion();
		std::thread worker([moved = std::move(wrapper), runs]() mutable {
			if (runs) {
				moved->run();
			}
			// With runs false this drops the wrapper unrun, and that alone must wake the waiter
			// with false.
			moved.reset();
		});
		EXPECT_EQ(FunctorInvoke::wait(completion), runs);
		// A completed wait sees what the call wrote; a discarded one sees no call.
		EXPECT_EQ(written, runs ? 42 : 0);
		worker.join();
	}
}

} // namespace
} // namespace kelp
