// The cost of a frame push through the publisher, beside a direct virtual call into the same
// stream:
// - warm: one and two pushing threads, the two unpinned and pinned one per CPU, with and
//   without the worker replacing the stream (as a re-join does) every millisecond;
// - cold: every push after a walk over a buffer larger than the last-level cache, as a host
//   pushes once per frame with its caches taken by everything else in between; into the no-op
//   stream and into the loopback's.
// Prints each figure as a ratio to its baseline: that of the fastest and of the median
// repetitions, with each side's spread.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "noop_stream.h"
#include "publisher/qx_rtc_publisher.h"
#include "qxrtc/rtc_client.h"
#include "support/ratio_reporter.h"

// Puts a stream into the publisher the way its join step does, on its worker.
class QXRtcPublisherTestPeer {
public:
	static void replaceStream(QXRtcPublisher &publisher, qxrtc::CountedRef<qxrtc::ILocalStream> stream)
	{
		auto replace = [&] { publisher.localStream.replace(std::move(stream)); };
		publisher.ioService->invoke(kelp::FunctionView<void()>(replace));
	}
};

namespace {

// A valid 720p NV12 frame, so that the loopback accepts it rather than taking its reject path.
constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 720;
const std::vector<uint8_t> pixels(kWidth *kHeight * 3 / 2);
const RtcVideoFrame frame{qxrtc::kVideoFormatNV12,
			  kWidth,
			  kHeight,
			  kWidth,
			  pixels.data(),
			  kWidth,
			  0,
			  pixels.data() + kWidth *kHeight,
			  nullptr,
			  0,
			  {},
			  0};

QXRtcPublisher &publisher()
{
	static QXRtcPublisher *const instance = [] {
		auto *made = new QXRtcPublisher(nullptr);
		QXRtcPublisherTestPeer::replaceStream(*made, makeNoopStream());
		return made;
	}();
	return *instance;
}

qxrtc::ILocalStream &loopbackStream()
{
	static qxrtc::CountedRef<qxrtc::ILocalStream> stream = [] {
		qxrtc::IRtcClient *client = qxrtc::createQxrtcClient();
		return client ? client->createLocalStream() : nullptr;
	}();
	return *stream;
}

QXRtcPublisher &loopbackPublisher()
{
	static QXRtcPublisher *const instance = [] {
		auto *made = new QXRtcPublisher(nullptr);
		loopbackStream().addRef();
		QXRtcPublisherTestPeer::replaceStream(*made,
						      qxrtc::CountedRef<qxrtc::ILocalStream>::adopt(&loopbackStream()));
		return made;
	}();
	return *instance;
}

// Replaces the publisher's stream every millisecond while it exists.
class Rejoiner {
public:
	Rejoiner()
	    : thread([this] {
		      while (!done.load()) {
			      std::this_thread::sleep_for(std::chrono::milliseconds(1));
			      QXRtcPublisherTestPeer::replaceStream(publisher(), makeNoopStream());
			      rejoins.fetch_add(1, std::memory_order_relaxed);
		      }
	      })
	{
	}
	~Rejoiner()
	{
		done.store(true);
		thread.join();
	}
	std::atomic<int64_t> rejoins{0};

private:
	std::atomic<bool> done{false};
	std::thread thread;
};

std::unique_ptr<Rejoiner> rejoiner;

void startRejoining(const benchmark::State &)
{
	rejoiner = std::make_unique<Rejoiner>();
}
void stopRejoining(const benchmark::State &)
{
	rejoiner.reset();
}

// The first CPUs the process may run on, read once before any benchmark pins a thread.
const std::vector<std::size_t> &allowedCpus()
{
	static const std::vector<std::size_t> cpus = [] {
		std::vector<std::size_t> found;
		cpu_set_t set;
		CPU_ZERO(&set);
		if (sched_getaffinity(0, sizeof set, &set) == 0) {
			for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
				if (CPU_ISSET(cpu, &set)) {
					found.push_back(cpu);
				}
			}
		}
		return found;
	}();
	return cpus;
}

// Pins the calling benchmark thread to a CPU of its own for its lifetime. Thread 0 is the
// program's main thread, which runs the later benchmarks too: its old mask is put back.
class PinnedToOwnCpu {
public:
	explicit PinnedToOwnCpu(benchmark::State &state)
	{
		const std::vector<std::size_t> &cpus = allowedCpus();
		if (cpus.size() < static_cast<std::size_t>(state.threads())) {
			state.SkipWithError("fewer CPUs allowed than threads");
			return;
		}
		pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
		cpu_set_t own;
		CPU_ZERO(&own);
		CPU_SET(cpus[static_cast<std::size_t>(state.thread_index())], &own);
		pinned = pthread_setaffinity_np(pthread_self(), sizeof own, &own) == 0;
		if (!pinned) {
			state.SkipWithError("pthread_setaffinity_np failed");
		}
	}
	~PinnedToOwnCpu()
	{
		if (pinned) {
			pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
		}
	}
	PinnedToOwnCpu(const PinnedToOwnCpu &) = delete;
	PinnedToOwnCpu &operator=(const PinnedToOwnCpu &) = delete;

private:
	cpu_set_t saved{};
	bool pinned = false;
};

void directCalls(benchmark::State &state)
{
	static qxrtc::CountedRef<qxrtc::ILocalStream> stream = makeNoopStream();
	qxrtc::ILocalStream *target = stream.get();
	for (auto _ : state) {
		benchmark::DoNotOptimize(target);
		target->pushVideoFrame(&frame);
	}
}

void publisherPushes(benchmark::State &state)
{
	QXRtcPublisher &through = publisher();
	for (auto _ : state) {
		through.pushVideoFrame(&frame);
	}
}

void BM_DirectCall(benchmark::State &state)
{
	directCalls(state);
}
void BM_PublisherPush(benchmark::State &state)
{
	publisherPushes(state);
}
void BM_DirectCall_Pinned(benchmark::State &state)
{
	PinnedToOwnCpu pin(state);
	directCalls(state);
}
void BM_PublisherPush_Pinned(benchmark::State &state)
{
	PinnedToOwnCpu pin(state);
	publisherPushes(state);
}

// A read of every line of one and a half times the last-level cache takes the push's data and
// page translations out of every level. Its code can stay in the first-level instruction
// cache, which data reads do not touch, so a host's cold push may cost somewhat more.
class CacheEvictor {
public:
	CacheEvictor() : buffer(lastLevelCacheBytes() * 3 / 2, 1) {}

	void evict()
	{
		uint64_t sum = 0;
		for (std::size_t at = 0; at < buffer.size(); at += kLineBytes) {
			sum += buffer[at];
		}
		benchmark::DoNotOptimize(sum);
	}

private:
	static constexpr std::size_t kLineBytes = 64;

	static std::size_t lastLevelCacheBytes()
	{
		const long reported = sysconf(_SC_LEVEL3_CACHE_SIZE);
		return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{64} << 20;
	}

	std::vector<uint8_t> buffer;
};

CacheEvictor &evictor()
{
	static CacheEvictor instance;
	return instance;
}

// Times each push alone, after an eviction, alternating between the bare call and the push
// through the publisher (which goes first alternates too), so that both meet the same load of
// the machine's memory. Reports the median of each in a repetition as `direct_ns` and
// `publisher_ns`: an interrupt during one push would move a mean by far more than the push
// costs. The table's time is the mean of both.
template <class Direct, class Through> void coldPushes(benchmark::State &state, Direct direct, Through through)
{
	using Clock = std::chrono::steady_clock;
	CacheEvictor &caches = evictor();
	std::vector<double> directSamples;
	std::vector<double> throughSamples;
	const auto timed = [&](auto push, std::vector<double> &samples) {
		caches.evict();
		const Clock::time_point start = Clock::now();
		push();
		const Clock::time_point end = Clock::now();
		const double seconds = std::chrono::duration<double>(end - start).count();
		samples.push_back(seconds * 1e9);
		return seconds;
	};
	bool directFirst = true;
	for (auto _ : state) {
		double seconds = 0;
		if (directFirst) {
			seconds += timed(direct, directSamples);
			seconds += timed(through, throughSamples);
		} else {
			seconds += timed(through, throughSamples);
			seconds += timed(direct, directSamples);
		}
		directFirst = !directFirst;
		state.SetIterationTime(seconds / 2);
	}
	const auto median = [](std::vector<double> &samples) {
		const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
		std::nth_element(samples.begin(), middle, samples.end());
		return *middle;
	};
	state.counters["direct_ns"] = median(directSamples);
	state.counters["publisher_ns"] = median(throughSamples);
}

// One cold push straight into `target`, one through `through`, which holds the same stream.
void coldPushesInto(benchmark::State &state, qxrtc::ILocalStream *target, QXRtcPublisher &through)
{
	coldPushes(
	    state,
	    [target] {
		    benchmark::DoNotOptimize(target);
		    target->pushVideoFrame(&frame);
	    },
	    [&through] { through.pushVideoFrame(&frame); });
}

void BM_Cold_NoopStream(benchmark::State &state)
{
	static qxrtc::CountedRef<qxrtc::ILocalStream> stream = makeNoopStream();
	coldPushesInto(state, stream.get(), publisher());
}
void BM_Cold_LoopbackStream(benchmark::State &state)
{
	coldPushesInto(state, &loopbackStream(), loopbackPublisher());
}

// Many repetitions, so that the median and the spread beside the fastest mean something.
constexpr int kRepetitions = 9;
// Each cold iteration costs two evictions of 10-20 ms each on a busy machine.
constexpr int kColdPushes = 50;

BENCHMARK(BM_DirectCall)->Threads(1)->Threads(2)->Repetitions(kRepetitions);
BENCHMARK(BM_PublisherPush)->Threads(1)->Threads(2)->Repetitions(kRepetitions);
BENCHMARK(BM_DirectCall_Pinned)->Threads(2)->Repetitions(kRepetitions);
BENCHMARK(BM_PublisherPush_Pinned)->Threads(2)->Repetitions(kRepetitions);
BENCHMARK(BM_DirectCall)
    ->Name("BM_DirectCall_Rejoining")
    ->Threads(1)
    ->Threads(2)
    ->Repetitions(kRepetitions)
    ->Setup(startRejoining)
    ->Teardown(stopRejoining);
BENCHMARK(BM_PublisherPush)
    ->Name("BM_PublisherPush_Rejoining")
    ->Threads(1)
    ->Threads(2)
    ->Repetitions(kRepetitions)
    ->Setup(startRejoining)
    ->Teardown(stopRejoining);
BENCHMARK(BM_DirectCall_Pinned)
    ->Name("BM_DirectCall_Pinned_Rejoining")
    ->Threads(2)
    ->Repetitions(kRepetitions)
    ->Setup(startRejoining)
    ->Teardown(stopRejoining);
BENCHMARK(BM_PublisherPush_Pinned)
    ->Name("BM_PublisherPush_Pinned_Rejoining")
    ->Threads(2)
    ->Repetitions(kRepetitions)
    ->Setup(startRejoining)
    ->Teardown(stopRejoining);
BENCHMARK(BM_Cold_NoopStream)->Iterations(kColdPushes)->Repetitions(kRepetitions)->UseManualTime();
BENCHMARK(BM_Cold_LoopbackStream)->Iterations(kColdPushes)->Repetitions(kRepetitions)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	allowedCpus();
	qx::bench::RatioReporter reporter(qx::bench::Representative::Fastest);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	const char *warm[][2] = {
	    {"BM_PublisherPush/threads:1", "BM_DirectCall/threads:1"},
	    {"BM_PublisherPush/threads:2", "BM_DirectCall/threads:2"},
	    {"BM_PublisherPush_Pinned/threads:2", "BM_DirectCall_Pinned/threads:2"},
	    {"BM_PublisherPush_Rejoining/threads:1", "BM_DirectCall_Rejoining/threads:1"},
	    {"BM_PublisherPush_Rejoining/threads:2", "BM_DirectCall_Rejoining/threads:2"},
	    {"BM_PublisherPush_Pinned_Rejoining/threads:2", "BM_DirectCall_Pinned_Rejoining/threads:2"},
	};
	const char *cold[][2] = {
	    {"publisher_into_noop_stream / direct_into_noop_stream", "BM_Cold_NoopStream/iterations:50/manual_time"},
	    {"publisher_into_loopback_stream / direct_into_loopback_stream",
	     "BM_Cold_LoopbackStream/iterations:50/manual_time"},
	};
	std::printf("\nWarm, CPU time per push:\n");
	for (const auto &[measured, baseline] : warm) {
		reporter.printSpreadRatio(std::string(measured) + " / " + baseline, measured, baseline,
					  qx::bench::Clock::Cpu);
	}
	std::printf("\nCold, median push of each repetition, the two pushes alternating:\n");
	for (const auto &[label, name] : cold) {
		reporter.printSpreadRatio(label, name, name, qx::bench::Clock::Real, "publisher_ns", "direct_ns");
	}
	return 0;
}
