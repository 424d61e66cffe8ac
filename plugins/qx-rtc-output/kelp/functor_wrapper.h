#pragma once

#include "kelp/function_view.h"

#include <future>
#include <utility>

namespace kelp {

// A unit of work for the worker thread of an IOService. Owned only through
// std::shared_ptr<FunctorWrapper>; the last owner deletes it, on whichever thread lets go last.
class FunctorWrapper {
public:
	virtual ~FunctorWrapper() = default;
	virtual void run() = 0;
};

// A posted task owning one callable. Destroying the task destroys the callable and every
// capture, whether or not run() was ever called; run() calls the callable once.
template <typename F> class FunctorPost final : public FunctorWrapper {
public:
	explicit FunctorPost(F function) : callable(std::move(function)) {}

	void run() override { callable(); }

private:
	F callable;
};

// The wrapper of one synchronous call. Made only by IOService::invoke.
//
// The waiting side takes the completion future before the wrapper is queued and holds no
// reference to the wrapper afterwards, so the wrapper's fate always releases the waiter:
// run() fulfils the promise after the call, and destroying the wrapper unrun (a loop that
// was stopped and discarded it) breaks the promise.
class FunctorInvoke final : public FunctorWrapper {
public:
	explicit FunctorInvoke(FunctionView<void()> call) : view(call) {}

	// Calls the view, then signals completion; when the call throws, no completion is signalled.
	void run() override
	{
		view();
		done.set_value(0);
	}

	// The completion of this wrapper; taken once, by the invoking thread, before queueing.
	std::future<int> completion() { return done.get_future(); }

	// Blocks without a time limit until the wrapper has run (true) or was destroyed unrun
	// (false). Everything the call wrote is visible when this returns true.
	static bool wait(std::future<int> &completion)
	{
		try {
			completion.get();
			return true;
		} catch (const std::future_error &) {
			return false;
		}
	}

private:
	FunctionView<void()> view;
	std::promise<int> done;
};

} // namespace kelp
