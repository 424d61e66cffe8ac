// The cost of a frame push through the publisher, beside a direct virtual call into the same
// stream. Each benchmark times both in alternating rounds (see support/alternating_rounds.h)
// and reports the median of the rounds' ratios:
// - warm: batches of pushes, one and two pushing threads, the two unpinned and pinned one per
//   CPU, with and without the worker replacing the stream (as a re-join does) every
//   millisecond;
// - cold: one push after a walk over a buffer larger than the last-level cache, as a host
//   pushes once per frame with its caches taken by everything else in between; into the no-op
//   stream and into the loopback's.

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
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "noop_stream.h"
#include "publisher/qx_rtc_publisher.h"
#include "qxrtc/rtc_client.h"
#include "support/alternating_rounds.h"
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

// Pushes per warm batch: enough that the clock reads around a batch stay below 1 % of it.
constexpr int kWarmBatch = 4096;
constexpr int kWarmRounds = 2000;

// One round: a batch of direct calls, a batch of pushes through the publisher.
void warmRounds(benchmark::State &state)
{
	static qxrtc::CountedRef<qxrtc::ILocalStream> stream = makeNoopStream();
	qxrtc::ILocalStream *target = stream.get();
	QXRtcPublisher &through = publisher();
	qx::bench::AlternatingRounds rounds(kWarmRounds);
	const auto direct = [target] {
		for (int i = 0; i < kWarmBatch; ++i) {
			benchmark::DoNotOptimize(target);
			target->pushVideoFrame(&frame);
		}
	};
	const auto pushes = [&through] {
		for (int i = 0; i < kWarmBatch; ++i) {
			through.pushVideoFrame(&frame);
		}
	};
	for (auto _ : state) {
		state.SetIterationTime(
		    rounds.round([&] { return qx::bench::AlternatingRounds::timeNs(pushes) / kWarmBatch; },
				 [&] { return qx::bench::AlternatingRounds::timeNs(direct) / kWarmBatch; }));
	}
	rounds.report(state);
}

void BM_Warm(benchmark::State &state)
{
	warmRounds(state);
}
void BM_Warm_Pinned(benchmark::State &state)
{
	PinnedToOwnCpu pin(state);
	warmRounds(state);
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

constexpr int kColdPushes = 150;

// Each push timed alone, after an eviction; the bare call and the push through the publisher
// alternate, so that both meet the same load of the machine's memory. Medians, because an
// interrupt during one push would move a mean by far more than the push costs.
void coldPushesInto(benchmark::State &state, qxrtc::ILocalStream *target, QXRtcPublisher &through)
{
	CacheEvictor &caches = evictor();
	qx::bench::AlternatingRounds rounds(kColdPushes);
	const auto cold = [&caches](auto push) {
		caches.evict();
		return qx::bench::AlternatingRounds::timeNs(push);
	};
	for (auto _ : state) {
		state.SetIterationTime(
		    rounds.round([&] { return cold([&through] { through.pushVideoFrame(&frame); }); },
				 [&] {
					 return cold([target] {
						 benchmark::DoNotOptimize(target);
						 target->pushVideoFrame(&frame);
					 });
				 }));
	}
	rounds.report(state);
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

// Many repetitions, so that the spread of the per-repetition ratios means something; more for
// the warm cases, whose ratio settles on one of a few values per repetition.
constexpr int kRepetitions = 7;
constexpr int kWarmRepetitions = 25;

void warm(benchmark::internal::Benchmark *benchmark)
{
	benchmark->Iterations(kWarmRounds)->Repetitions(kWarmRepetitions)->UseManualTime();
}

BENCHMARK(BM_Warm)->Threads(1)->Threads(2)->Apply(warm);
BENCHMARK(BM_Warm_Pinned)->Threads(2)->Apply(warm);
BENCHMARK(BM_Warm)
    ->Name("BM_Warm_Rejoining")
    ->Threads(1)
    ->Threads(2)
    ->Apply(warm)
    ->Setup(startRejoining)
    ->Teardown(stopRejoining);
BENCHMARK(BM_Warm_Pinned)
    ->Name("BM_Warm_Pinned_Rejoining")
    ->Threads(2)
    ->Apply(warm)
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

	const std::string warm = "/iterations:" + std::to_string(kWarmRounds) + "/manual_time/threads:";
	const std::string cold = "/iterations:" + std::to_string(kColdPushes) + "/manual_time";
	const std::pair<const char *, std::string> cases[] = {
	    {"warm, one thread", "BM_Warm" + warm + "1"},
	    {"warm, two threads", "BM_Warm" + warm + "2"},
	    {"warm, two threads pinned", "BM_Warm_Pinned" + warm + "2"},
	    {"warm, rejoining, one thread", "BM_Warm_Rejoining" + warm + "1"},
	    {"warm, rejoining, two threads", "BM_Warm_Rejoining" + warm + "2"},
	    {"warm, rejoining, two threads pinned", "BM_Warm_Pinned_Rejoining" + warm + "2"},
	    {"cold, into the no-op stream", "BM_Cold_NoopStream" + cold},
	    {"cold, into the loopback's stream", "BM_Cold_LoopbackStream" + cold},
	};
	std::printf("\nPublisher push / direct call, median of the per-round ratios:\n");
	for (const auto &[label, name] : cases) {
		reporter.printRoundRatio(label, name);
	}
	return 0;
}
