// Speed of the executor's two roads beside baselines measured in the same run; each figure
// is printed as a ratio to its baseline after the table.
#include "handwritten_queue.h"

#include "kelp/io_service.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Keeps each run's figures for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			// With repetitions, the median stands for the benchmark; without, its only run.
			bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
			if (run.error_occurred || !(median || run.run_type == Run::RT_Iteration)) {
				continue;
			}
			std::string name = run.run_name.str();
			if (!median && medians.count(name)) {
				continue;
			}
			if (median) {
				medians.insert(name);
			}
			Figures &figures = results[name];
			figures.nanosPerCall = run.GetAdjustedRealTime();
			auto items = run.counters.find("items_per_second");
			figures.itemsPerSecond = items == run.counters.end() ? 0.0 : items->second.value;
		}
	}

	void printRatios() const
	{
		std::printf("\n");
		timeRatio("invoke_roundtrip / handwritten_queue", "BM_InvokeRoundTrip/real_time",
			  "BM_HandwrittenQueueRoundTrip/real_time");
		timeRatio("invoke_inline / plain_call", "BM_InvokeInline", "BM_PlainCall");
		for (const char *threads : {"1", "4"}) {
			std::string post = std::string("BM_Post/real_time/threads:") + threads;
			std::string raw = std::string("BM_RawAsioPostShared/real_time/threads:") + threads;
			std::string label = std::string("post_throughput_") + threads +
					    "_producers / raw_asio_post_shared (higher is better)";
			throughputRatio(label.c_str(), post, raw);
		}
	}

private:
	struct Figures {
		double nanosPerCall = 0;
		double itemsPerSecond = 0;
	};

	const Figures *find(const std::string &name) const
	{
		auto it = results.find(name);
		return it == results.end() ? nullptr : &it->second;
	}

	void timeRatio(const char *label, const std::string &measured, const std::string &baseline) const
	{
		const Figures *m = find(measured);
		const Figures *b = find(baseline);
		if (m && b && b->nanosPerCall > 0) {
			std::printf("%s = %.2fx (time per call)\n", label, m->nanosPerCall / b->nanosPerCall);
		}
	}

	void throughputRatio(const char *label, const std::string &measured, const std::string &baseline) const
	{
		const Figures *m = find(measured);
		const Figures *b = find(baseline);
		if (m && b && b->itemsPerSecond > 0) {
			std::printf("%s = %.2fx\n", label, m->itemsPerSecond / b->itemsPerSecond);
		}
	}

	std::map<std::string, Figures> results;
	std::set<std::string> medians;
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.printRatios();
	benchmark::Shutdown();
	return 0;
}
