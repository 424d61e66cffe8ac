// Speed of the executor's two roads beside baselines measured in the same run; each figure
// is printed as a ratio to its baseline after the table.
#include "handwritten_queue.h"

#include "kelp/io_service.h"
#include "support/ratio_reporter.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

template <typename F> std::shared_ptr<kelp::FunctorWrapper> makeTask(F function)
{
	return std::shared_ptr<kelp::FunctorWrapper>(new kelp::FunctorPost<F>(std::move(function)));
}

std::atomic<long> processed{0};

// A bounded queue keeps the figure a throughput of the whole road, producers and worker.
constexpr long backlogLimit = 4096;

void catchUp(long posted)
{
	while (processed.load(std::memory_order_relaxed) < posted - backlogLimit) {
		std::this_thread::yield();
	}
}

[[gnu::noinline]] void plainFunction(int *counter)
{
	benchmark::DoNotOptimize(++*counter);
}

void BM_PlainCall(benchmark::State &state)
{
	int counter = 0;
	for (auto _ : state) {
		plainFunction(&counter);
	}
}
BENCHMARK(BM_PlainCall);

void BM_InvokeInline(benchmark::State &state)
{
	auto service = std::make_shared<kelp::IOService>();
	service->start();
	int counter = 0;
	auto call = [&counter] { benchmark::DoNotOptimize(++counter); };
	auto loop = [&] {
		for (auto _ : state) {
			service->invoke(kelp::FunctionView<void()>(call));
		}
	};
	service->invoke(kelp::FunctionView<void()>(loop));
	service->stop();
}
BENCHMARK(BM_InvokeInline);

void BM_HandwrittenQueueRoundTrip(benchmark::State &state)
{
	kelp::bench::HandwrittenQueue queue;
	int counter = 0;
	auto call = [&counter] { benchmark::DoNotOptimize(++counter); };
	for (auto _ : state) {
		queue.call(call);
	}
}
BENCHMARK(BM_HandwrittenQueueRoundTrip)->UseRealTime();

void BM_InvokeRoundTrip(benchmark::State &state)
{
	auto service = std::make_shared<kelp::IOService>();
	service->start();
	int counter = 0;
	auto call = [&counter] { benchmark::DoNotOptimize(++counter); };
	for (auto _ : state) {
		service->invoke(kelp::FunctionView<void()>(call));
	}
	service->stop();
}
BENCHMARK(BM_InvokeRoundTrip)->UseRealTime();

// Shared between the producer threads of one run; made by thread 0, whose SetUp precedes
// the other threads' loops.
struct AsioLoop {
	AsioLoop() : guard(asio::make_work_guard(context)), worker([this] { context.run(); }) {}
	~AsioLoop()
	{
		guard.reset();
		worker.join();
	}
	asio::io_context context;
	asio::executor_work_guard<asio::io_context::executor_type> guard;
	std::thread worker;
};

std::unique_ptr<AsioLoop> asioLoop;
std::shared_ptr<kelp::IOService> postService;
std::atomic<long> posted{0};

void postRun(benchmark::State &state, void (*postOne)())
{
	long mine = 0;
	for (auto _ : state) {
		postOne();
		if ((++mine & 1023) == 0) {
			catchUp(posted.fetch_add(1024, std::memory_order_relaxed) + 1024);
		}
	}
	posted.fetch_add(mine & 1023, std::memory_order_relaxed);
	state.SetItemsProcessed(state.iterations());
}

void BM_RawAsioPostShared(benchmark::State &state)
{
	if (state.thread_index() == 0) {
		processed = 0;
		posted = 0;
		asioLoop = std::make_unique<AsioLoop>();
	}
	postRun(state, [] {
		auto task = makeTask([] { processed.fetch_add(1, std::memory_order_relaxed); });
		asio::post(asioLoop->context, [task = std::move(task)] { task->run(); });
	});
	if (state.thread_index() == 0) {
		asioLoop.reset();
	}
}

void BM_Post(benchmark::State &state)
{
	if (state.thread_index() == 0) {
		processed = 0;
		posted = 0;
		postService = std::make_shared<kelp::IOService>();
		postService->start();
	}
	postRun(state, [] { postService->post(makeTask([] { processed.fetch_add(1, std::memory_order_relaxed); })); });
	if (state.thread_index() == 0) {
		postService->stop();
		postService.reset();
	}
}

BENCHMARK(BM_RawAsioPostShared)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Post)->Threads(1)->Threads(4)->UseRealTime();

void printRatios(const qx::bench::RatioReporter &reporter)
{
	using qx::bench::Clock;
	std::printf("\n");
	reporter.printTimeRatio("invoke_roundtrip / handwritten_queue (time per call)", "BM_InvokeRoundTrip/real_time",
				"BM_HandwrittenQueueRoundTrip/real_time", Clock::Real);
	reporter.printTimeRatio("invoke_inline / plain_call (time per call)", "BM_InvokeInline", "BM_PlainCall",
				Clock::Real);
	for (const char *threads : {"1", "4"}) {
		std::string label =
		    std::string("post_throughput_") + threads + "_producers / raw_asio_post_shared (higher is better)";
		reporter.printThroughputRatio(label, std::string("BM_Post/real_time/threads:") + threads,
					      std::string("BM_RawAsioPostShared/real_time/threads:") + threads);
	}
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	// With repetitions, the median stands for each benchmark; without, its only run.
	qx::bench::RatioReporter reporter(qx::bench::Representative::MedianWhenPresent);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printRatios(reporter);
	benchmark::Shutdown();
	return 0;
}
