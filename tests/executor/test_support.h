#pragma once

#include "kelp/functor_wrapper.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace kelp::test {

// A count that threads raise and tests wait on. The bound on waiting is only a guard
// against a hang, far beyond any expected delay; results never depend on it.
class Counter {
public:
	// Notifies under the lock: a waiter may destroy the counter as soon as it sees the value.
	void add(int amount = 1)
	{
		std::lock_guard lock(mutex);
		value += amount;
		changed.notify_all();
	}

	int get()
	{
		std::lock_guard lock(mutex);
		return value;
	}

	bool waitFor(int target)
	{
		std::unique_lock lock(mutex);
		return changed.wait_for(lock, std::chrono::minutes(2), [&] { return value >= target; });
	}

private:
	std::mutex mutex;
	std::condition_variable changed;
	int value = 0;
};

// A posted task as the service's users make one.
template <typename F> std::shared_ptr<FunctorWrapper> task(F function)
{
	return std::shared_ptr<FunctorWrapper>(new FunctorPost<F>(std::move(function)));
}

} // namespace kelp::test
