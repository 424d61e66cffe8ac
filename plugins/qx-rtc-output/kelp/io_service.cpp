#include "kelp/io_service.h"

#include "kelp/timer.h"

#include <asio/post.hpp>

#include <thread>
#include <utility>

namespace kelp {

thread_local IOService *currentService = nullptr;

// Marks the calling thread as possibly reading ioContext for as long as it lives.
class IOService::QueueingCall {
public:
	explicit QueueingCall(std::atomic<int> &counter) : calls(counter) { calls.fetch_add(1); }
	QueueingCall(const QueueingCall &) = delete;
	~QueueingCall() { calls.fetch_sub(1); }

private:
	std::atomic<int> &calls;
};

std::shared_ptr<Timer> IOService::createTimer()
{
	std::shared_ptr<asio::io_context> loop;
	{
		QueueingCall call(queueingCalls);
		if (!running || !ioContext) {
			return nullptr;
		}
		loop = ioContext;
	}
	return std::make_shared<Timer>(std::move(loop));
}

IOService::~IOService()
{
	stop();
	releaseWorkerThread(true);
}

void IOService::start()
{
	if (running) {
		return;
	}
	// A worker left by a stop from its own task has been told to end; wait for it here.
	releaseWorkerThread(true);
	// A failed start leaves its guard on its loop: the guard goes before the loop it refers to.
	workGuard.reset();
	auto loop = std::make_shared<asio::io_context>();
	// No call reads ioContext while running is false, so it can be replaced freely.
	ioContext = loop;
	workGuard = std::make_unique<asio::io_context::work>(*loop);
	// The worker holds its own reference, so the loop outlives run() even when stop comes
	// from a task on the worker and releases the service's reference meanwhile.
	workerThread = launchWorker([loop] { loop->run(); });
	asio::post(*loop, [this] { currentService = this; });
	running = true;
}

void IOService::stop()
{
	if (!running) {
		releaseWorkerThread(false);
		return;
	}
	auto barrier = [] {};
	invoke(FunctionView<void()>(barrier));
	running = false;
	// A call that saw running still true is inside asio::post; it is short and never waits.
	while (queueingCalls.load() != 0) {
		std::this_thread::yield();
	}
	auto loop = std::move(ioContext);
	workGuard.reset();
	loop->stop();
	releaseWorkerThread(false);
	// When this is the last reference, whatever is still queued is destroyed here, unrun.
	loop.reset();
}

void IOService::invoke(FunctionView<void()> call)
{
	auto wrapper = std::make_shared<FunctorInvoke>(call);
	if (currentService == this) {
		wrapper->run();
		return;
	}
	auto completion = wrapper->completion();
	// Once queued, the loop item holds the only reference: running it fulfils the
	// completion, discarding it breaks the promise; either releases the wait below.
	if (enqueue(std::move(wrapper))) {
		FunctorInvoke::wait(completion);
	}
}

void IOService::post(std::shared_ptr<FunctorWrapper> task)
{
	if (task) {
		enqueue(std::move(task));
	}
}

bool IOService::enqueue(std::shared_ptr<FunctorWrapper> &&task)
{
	QueueingCall call(queueingCalls);
	if (!running || !ioContext) {
		return false;
	}
	asio::post(*ioContext, [queued = std::move(task)] { queued->run(); });
	return true;
}

std::unique_ptr<std::thread> IOService::launchWorker(std::function<void()> body)
{
	return std::make_unique<std::thread>(std::move(body));
}

void IOService::releaseWorkerThread(bool mayDetach)
{
	if (!workerThread) {
		return;
	}
	if (currentService == this) {
		// A thread cannot join itself; it ends on its own once its stopped loop returns.
		if (!mayDetach) {
			return;
		}
		workerThread->detach();
	} else if (workerThread->joinable()) {
		workerThread->join();
	}
	workerThread.reset();
}

} // namespace kelp
