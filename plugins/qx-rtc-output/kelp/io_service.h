#pragma once

#include "kelp/function_view.h"
#include "kelp/functor_wrapper.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>

#include <asio/io_context.hpp>

namespace kelp {

class Timer;
class IOService;

// The service whose worker is the calling thread, set by the first task each worker runs;
// null on every other thread. Never cleared: a worker thread ends with it set.
extern thread_local IOService *currentService;

// One dedicated worker thread running an Asio event loop, with synchronous calls (invoke)
// and fire-and-forget tasks (post). Tasks run one at a time on the worker, in the order
// queued; no lock is held while a task runs. A task that throws ends the process.
//
// Always made with std::make_shared and owned through std::shared_ptr. Construction, start,
// stop and destruction must not overlap one another; post, invoke and createTimer may come
// from any thread at any time, including while stop runs; they take no lock.
class IOService : public std::enable_shared_from_this<IOService> {
public:
	IOService() = default;
	IOService(const IOService &) = delete;
	IOService &operator=(const IOService &) = delete;

	// A timer on the running loop; empty when the service is not running.
	virtual std::shared_ptr<Timer> createTimer();

	// Stops the service exactly as stop() does. Safe on the worker thread itself (a task
	// that drops the last owner): the worker is then detached and ends after that task.
	virtual ~IOService();

	// Builds a new loop and worker thread; does nothing while running. The first task the
	// new worker runs sets currentService. Throws std::system_error when the thread cannot
	// be created, leaving the service stopped.
	void start();

	// From another thread: runs every task queued before it, ends the loop, joins the
	// worker and destroys whatever is still queued on the calling thread. From a task on
	// the worker: returns at once and the loop ends after that task; the thread is joined
	// by the next start, stop or destruction from another thread. Does nothing when stopped.
	void stop();

	// Runs the call on the worker and returns once it has finished, after every task queued
	// before it. On the worker itself the call runs at once, ahead of everything queued.
	// When the service is not running the call is not made; when a concurrent stop discards
	// it, invoke returns as soon as it is discarded. The call never runs after invoke returns.
	void invoke(FunctionView<void()> call);

	// As above, returning what the call returned, or a value-initialised R when it was not made.
	template <typename R> R invoke(FunctionView<R()> call)
	{
		if constexpr (std::is_void_v<R>) {
			invoke(FunctionView<void()>(call));
		} else {
			R result{};
			auto store = [&result, call] { result = call(); };
			invoke(FunctionView<void()>(store));
			return result;
		}
	}

	// Queues one loop item sharing the task, behind everything already queued; never runs
	// it on the calling thread. When not running the task is dropped here, unrun. Either
	// way the argument is released before post returns.
	void post(std::shared_ptr<FunctorWrapper> task);

protected:
	// Makes the worker thread that runs `body`; the one place start creates a thread, so
	// that a test can make it fail as a system out of threads does.
	virtual std::unique_ptr<std::thread> launchWorker(std::function<void()> body);

private:
	class QueueingCall;

	bool enqueue(std::shared_ptr<FunctorWrapper> &&task);
	void releaseWorkerThread(bool mayDetach);

	std::shared_ptr<asio::io_context> ioContext;
	std::unique_ptr<asio::io_context::work> workGuard;
	std::unique_ptr<std::thread> workerThread;
	std::atomic<bool> running{false};
	// Calls of post, invoke and createTimer that may be reading ioContext. Each raises it
	// before looking at running; stop clears running, then waits for it to drop to zero
	// before it releases the loop, so no call ever touches a loop being released.
	std::atomic<int> queueingCalls{0};
};

} // namespace kelp
