// Speed of the executor's two roads beside baselines measured in the same run; each figure
// is printed as a ratio to its baseline after the table.
#include "handwritten_queue.h"

#include "kelp/io_service.h"
#include "support/alternating_rounds.h"
#include "support/ratio_reporter.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

template <typename F> std::shared_ptr<kelp::FunctorWrapper> makeTask(F function)
{
	return std::shared_ptr<kelp::FunctorWrapper>(new kelp::FunctorPost<F>(std::move(function)));
}

// Figures swing with the load of a shared machine, those that pay a wake-up most; the median
// of repetitions run interleaved with the baselines' (see main) is what the ratios compare.
void interleavedRepetitions(benchmark::internal::Benchmark *benchmark)
{
	benchmark->Repetitions(15)->ReportAggregatesOnly(true);
}

[[gnu::noinline]] void plainFunction(int *counter)
{
	benchmark::DoNotOptimize(++*counter);
}

constexpr int kInlineCallsPerRound = 1024;
constexpr int kInlineRounds = 2000;

// Alternating rounds of invoke on the service's own thread, which runs the call inline, and
// of a plain call of a function that is not inlined.
void BM_InvokeInline(benchmark::State &state)
{
	auto service = std::make_shared<kelp::IOService>();
	service->start();
	int counter = 0;
	auto call = [&counter] { benchmark::DoNotOptimize(++counter); };
	const auto perCall = [](auto calls) {
		return qx::bench::AlternatingRounds::timeNs([&calls] {
			       for (int i = 0; i < kInlineCallsPerRound; ++i) {
				       calls();
			       }
		       }) /
		       kInlineCallsPerRound;
	};
	qx::bench::AlternatingRounds rounds(kInlineRounds);
	auto loop = [&] {
		for (auto _ : state) {
			state.SetIterationTime(rounds.round(
			    [&] { return perCall([&] { service->invoke(kelp::FunctionView<void()>(call)); }); },
			    [&] { return perCall([&] { plainFunction(&counter); }); }));
		}
	};
	service->invoke(kelp::FunctionView<void()>(loop));
	rounds.report(state);
	service->stop();
}
BENCHMARK(BM_InvokeInline)->Iterations(kInlineRounds)->Repetitions(7)->UseManualTime();

constexpr int kRoundTripsPerRound = 64;
constexpr int kRoundTripRounds = 300;

// Alternating rounds of invoke round trips and of the hand-written queue's, each side with a
// worker of its own that lives through the whole benchmark: a wake-up's cost moves with where
// the scheduler puts the threads, which both sides of a round then share.
void BM_InvokeRoundTrip(benchmark::State &state)
{
	auto service = std::make_shared<kelp::IOService>();
	service->start();
	kelp::bench::HandwrittenQueue queue;
	int counter = 0;
	auto call = [&counter] { benchmark::DoNotOptimize(++counter); };
	const auto perCall = [](auto calls) {
		return qx::bench::AlternatingRounds::timeNs([&calls] {
			       for (int i = 0; i < kRoundTripsPerRound; ++i) {
				       calls();
			       }
		       }) /
		       kRoundTripsPerRound;
	};
	qx::bench::AlternatingRounds rounds(kRoundTripRounds);
	for (auto _ : state) {
		state.SetIterationTime(
		    rounds.round([&] { return perCall([&] { service->invoke(kelp::FunctionView<void()>(call)); }); },
				 [&] { return perCall([&] { queue.call(call); }); }));
	}
	rounds.report(state);
	service->stop();
}
BENCHMARK(BM_InvokeRoundTrip)->Iterations(kRoundTripRounds)->Repetitions(7)->UseManualTime();

// The roads a posted task can take to one worker. Each takes the same capture-less callable.
class AsioLoop {
public:
	AsioLoop() : guard(asio::make_work_guard(context)), worker([this] { context.run(); }) {}
	AsioLoop(const AsioLoop &) = delete;
	~AsioLoop()
	{
		guard.reset();
		worker.join();
	}

protected:
	asio::io_context context;

private:
	asio::executor_work_guard<asio::io_context::executor_type> guard;
	std::thread worker;
};

class KelpRoad {
public:
	KelpRoad() { service->start(); }
	KelpRoad(const KelpRoad &) = delete;
	~KelpRoad() { service->stop(); }
	template <typename F> void post(F function) { service->post(makeTask(std::move(function))); }

private:
	std::shared_ptr<kelp::IOService> service = std::make_shared<kelp::IOService>();
};

// What kelp does under the hood: the same shared task, posted to a bare io_context.
class AsioSharedTaskRoad : public AsioLoop {
public:
	template <typename F> void post(F function)
	{
		asio::post(context, [task = makeTask(std::move(function))] { task->run(); });
	}
};

// The floor: the callable itself, no shared task.
class AsioLambdaRoad : public AsioLoop {
public:
	template <typename F> void post(F function) { asio::post(context, std::move(function)); }
};

using Clock = std::chrono::steady_clock;

long contextSwitches()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_nvcsw + usage.ru_nivcsw;
}

void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

std::atomic<Clock::rep> ranAt{0};
std::atomic<long> workerCpuAt{0};

long threadCpuNanoseconds()
{
	timespec now{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return now.tv_sec * 1'000'000'000L + now.tv_nsec;
}

// One post every `gap` after the previous task ran, so the worker is asleep at each post and
// every post pays the wake-up. The figure is the CPU one post costs: the producer's post call
// plus the worker's whole cycle (wake, dispatch, run, back to sleep), read from its thread
// clock by consecutive tasks. The time from post to the task running is a counter.
template <typename Road> void BM_PacedPost(benchmark::State &state)
{
	const auto gap = std::chrono::microseconds(state.range(0));
	Road road;
	auto task = [] {
		workerCpuAt.store(threadCpuNanoseconds(), std::memory_order_relaxed);
		ranAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
	};
	auto postAndWait = [&road, &task] {
		ranAt.store(0, std::memory_order_relaxed);
		const auto postedAt = Clock::now();
		road.post(task);
		const auto returnedAt = Clock::now();
		Clock::rep ran;
		while ((ran = ranAt.load(std::memory_order_acquire)) == 0) {
			cpuRelax();
		}
		return std::pair{returnedAt - postedAt, Clock::time_point(Clock::duration(ran)) - postedAt};
	};
	postAndWait();
	double latencySeconds = 0;
	const long switchesBefore = contextSwitches();
	for (auto _ : state) {
		const auto idleUntil = Clock::time_point(Clock::duration(ranAt.load())) + gap;
		while (Clock::now() < idleUntil) {
			cpuRelax();
		}
		const long workerBefore = workerCpuAt.load(std::memory_order_relaxed);
		const auto [postCall, latency] = postAndWait();
		const long workerCycle = workerCpuAt.load(std::memory_order_relaxed) - workerBefore;
		state.SetIterationTime(std::chrono::duration<double>(postCall).count() +
				       static_cast<double>(workerCycle) * 1e-9);
		latencySeconds += std::chrono::duration<double>(latency).count();
	}
	const auto posts = static_cast<double>(state.iterations());
	state.counters["latency_ns"] = benchmark::Counter(latencySeconds * 1e9 / posts);
	state.counters["switches_per_post"] =
	    benchmark::Counter(static_cast<double>(contextSwitches() - switchesBefore) / posts);
}

// How fast a batch crosses from the producer's caches to the worker's depends on where the
// scheduler (and on a virtual machine, the hypervisor) puts the two, and swung this figure by
// half between runs. Holding both on the producer's current CPU leaves the cost of the
// instructions alone. The producer gets its own CPUs back at the end.
class SharedCpu {
public:
	template <typename Road> explicit SharedCpu(Road &road)
	{
		sched_getaffinity(0, sizeof(original), &original);
		static std::atomic<int> cpu;
		static std::atomic<bool> workerPinned;
		cpu = sched_getcpu();
		workerPinned = false;
		if (cpu < 0) {
			return;
		}
		pin(cpu);
		road.post([] {
			pin(cpu);
			workerPinned = true;
			workerPinned.notify_one();
		});
		workerPinned.wait(false);
	}
	SharedCpu(const SharedCpu &) = delete;
	~SharedCpu() { pthread_setaffinity_np(pthread_self(), sizeof(original), &original); }

private:
	static void pin(int cpu)
	{
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(static_cast<std::size_t>(cpu), &one);
		pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
	}

	cpu_set_t original{};
};

constexpr long saturatedBatch = 4096;
std::atomic<bool> gateReached{false};
std::atomic<bool> gateOpen{false};
std::atomic<bool> batchDone{false};
long batchRan = 0;

// Batches of posts queued behind a task that holds the worker, then released at once: the
// worker finds the queue full until the batch ends and never sleeps inside it. The figure is
// the producer's time to post plus the worker's time to run, per task; each side is a counter.
// Producer and worker share one CPU (see SharedCpu), so each waits for the other blocked.
template <typename Road> void BM_SaturatedPost(benchmark::State &state)
{
	Road road;
	SharedCpu sharedCpu(road);
	double postSeconds = 0;
	double runSeconds = 0;
	const long switchesBefore = contextSwitches();
	for (auto _ : state) {
		gateReached = false;
		gateOpen = false;
		batchDone = false;
		road.post([] {
			gateReached = true;
			gateReached.notify_one();
			gateOpen.wait(false);
		});
		gateReached.wait(false);
		const auto postStart = Clock::now();
		for (long i = 0; i < saturatedBatch; ++i) {
			road.post([] { benchmark::DoNotOptimize(++batchRan); });
		}
		road.post([] {
			batchDone = true;
			batchDone.notify_one();
		});
		const auto released = Clock::now();
		gateOpen = true;
		gateOpen.notify_one();
		batchDone.wait(false);
		const auto finished = Clock::now();
		const double posting = std::chrono::duration<double>(released - postStart).count();
		const double running = std::chrono::duration<double>(finished - released).count();
		postSeconds += posting;
		runSeconds += running;
		state.SetIterationTime(posting + running);
	}
	const double posts = static_cast<double>(state.iterations() * saturatedBatch);
	state.SetItemsProcessed(static_cast<std::int64_t>(posts));
	state.counters["post_ns"] = benchmark::Counter(postSeconds * 1e9 / posts);
	state.counters["run_ns"] = benchmark::Counter(runSeconds * 1e9 / posts);
	state.counters["switches_per_post"] =
	    benchmark::Counter(static_cast<double>(contextSwitches() - switchesBefore) / posts);
}

constexpr int pacedGapMicroseconds = 50;
constexpr int pacedPosts = 5000;

void postRepetitions(benchmark::internal::Benchmark *benchmark)
{
	benchmark->Apply(interleavedRepetitions)->UseManualTime();
}

void pacedPost(benchmark::internal::Benchmark *benchmark)
{
	benchmark->Arg(pacedGapMicroseconds)->Iterations(pacedPosts)->Apply(postRepetitions);
}

void saturatedPost(benchmark::internal::Benchmark *benchmark)
{
	benchmark->MinTime(0.1)->Apply(postRepetitions);
}

BENCHMARK_TEMPLATE(BM_PacedPost, KelpRoad)->Apply(pacedPost);
BENCHMARK_TEMPLATE(BM_PacedPost, AsioSharedTaskRoad)->Apply(pacedPost);
BENCHMARK_TEMPLATE(BM_PacedPost, AsioLambdaRoad)->Apply(pacedPost);
BENCHMARK_TEMPLATE(BM_SaturatedPost, KelpRoad)->Apply(saturatedPost);
BENCHMARK_TEMPLATE(BM_SaturatedPost, AsioSharedTaskRoad)->Apply(saturatedPost);
BENCHMARK_TEMPLATE(BM_SaturatedPost, AsioLambdaRoad)->Apply(saturatedPost);

void printRatios(const qx::bench::RatioReporter &reporter)
{
	using qx::bench::Clock;
	std::printf("\n");
	reporter.printRoundRatio("invoke_roundtrip / handwritten_queue (time per call, alternating rounds)",
				 "BM_InvokeRoundTrip/iterations:" + std::to_string(kRoundTripRounds) + "/manual_time");
	reporter.printRoundRatio("invoke_inline / plain_call (time per call, alternating rounds)",
				 "BM_InvokeInline/iterations:" + std::to_string(kInlineRounds) + "/manual_time");
	const std::string paced =
	    "/" + std::to_string(pacedGapMicroseconds) + "/iterations:" + std::to_string(pacedPosts) + "/manual_time";
	const std::string saturated = "/min_time:0.100/manual_time";
	struct Baseline {
		const char *label;
		const char *road;
	};
	for (const Baseline &baseline : {Baseline{"asio_post_shared_task", "AsioSharedTaskRoad"},
					 Baseline{"asio_post_lambda", "AsioLambdaRoad"}}) {
		reporter.printTimeRatio(std::string("post_paced / ") + baseline.label +
					    " (CPU per post, worker asleep at each)",
					"BM_PacedPost<KelpRoad>" + paced,
					std::string("BM_PacedPost<") + baseline.road + ">" + paced, Clock::Real);
		reporter.printTimeRatio(
		    std::string("post_saturated / ") + baseline.label + " (post + run per task, worker never asleep)",
		    "BM_SaturatedPost<KelpRoad>" + saturated,
		    std::string("BM_SaturatedPost<") + baseline.road + ">" + saturated, Clock::Real);
	}
}

} // namespace

int main(int argc, char **argv)
{
	// Interleaved repetitions spread a change of machine load over every benchmark alike,
	// instead of over whichever ran at the time; a flag on the command line still wins.
	std::string interleave = "--benchmark_enable_random_interleaving=true";
	std::vector<char *> args{argv[0], interleave.data()};
	args.insert(args.end(), argv + 1, argv + argc);
	argc = static_cast<int>(args.size());
	args.push_back(nullptr);
	argv = args.data();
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
