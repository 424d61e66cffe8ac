// The cost of a frame push through the publisher, beside a direct virtual call into the same
// stream. Each benchmark times both in alternating rounds (see support/alternating_rounds.h)
// and reports the median of the rounds' ratios:
// - warm: batches of pushes, one and two pushing threads, the two unpinned and pinned one per
//   CPU, with and without the worker replacing the stream (as a re-join does) every
//   millisecond;
// - cold: one push after a walk over a buffer larger than the last-level cache, as a host
//   pushes once per frame with its caches taken by everything else in between; into the no-op
//   stream and into the loopback's. Each repetition runs in a process of its own (see
//   coldRoundsInChild).

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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

// A read of every line of four times the last-level cache takes the push's data and page
// translations out of every level. Four times, because the buffer's pages land in the cache's
// sets wherever the kernel happens to place them: after a walk over one and a half times, the
// bare call cost 150-330 ns from process to process, against 400-460 ns after four times, so
// some of its lines had outlived the walk. Its code stays cached: data reads leave the
// instruction side alone (a call into a page of code of its own took 20 ns after the walk), so
// a host's cold push may cost somewhat more.
class CacheEvictor {
public:
	CacheEvictor() : bytes(lastLevelCacheBytes() * 4)
	{
		void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (mapped == MAP_FAILED) {
			std::perror("publisher_push_benchmark: mmap");
			std::exit(1);
		}
		// Small pages whatever the system's huge page setting, so that the walk goes through a
		// translation for every page it reads.
		madvise(mapped, bytes, MADV_NOHUGEPAGE);
		buffer = static_cast<uint8_t *>(mapped);
		std::memset(buffer, 1, bytes);
	}
	~CacheEvictor() { munmap(buffer, bytes); }
	CacheEvictor(const CacheEvictor &) = delete;
	CacheEvictor &operator=(const CacheEvictor &) = delete;

	void evict()
	{
		uint64_t sum = 0;
		for (std::size_t at = 0; at < bytes; at += kLineBytes) {
			sum += buffer[at];
		}
		benchmark::DoNotOptimize(sum);
	}

private:
	static constexpr std::size_t kLineBytes = 64;

	// The kernel's figure, the one the benchmark library prints in its header. glibc's
	// sysconf(_SC_LEVEL3_CACHE_SIZE) works it out from CPUID instead, and on a virtual machine
	// that can be many times the cache the guest has (384 MiB for 32 MiB, seen).
	static std::size_t lastLevelCacheBytes()
	{
		int largest = 0;
		for (const auto &cache : benchmark::CPUInfo::Get().caches) {
			largest = std::max(largest, cache.size);
		}
		return largest > 0 ? static_cast<std::size_t>(largest) : std::size_t{64} << 20;
	}

	const std::size_t bytes;
	uint8_t *buffer = nullptr;
};

constexpr const char *kColdChildFlag = "--cold-rounds-into";
// Few rounds and many repetitions: the rounds of one process vary less than the processes do
// (see coldRoundsInChild).
constexpr int kColdRounds = 400;
constexpr int kColdRepetitions = 15;

// The child's side: kColdRounds rounds of a push through the publisher and a direct call into
// the same stream, each timed alone after an eviction, the one or the other first from round to
// round, so that both meet the same load of the machine's memory; printed as "<push ns>
// <direct ns>" lines. `stream` is "noop" or "loopback". The parent takes medians, because an
// interrupt during one push would move a mean by far more than the push costs.
int runColdRounds(std::string_view stream)
{
	static qxrtc::CountedRef<qxrtc::ILocalStream> noop = makeNoopStream();
	qxrtc::ILocalStream *target = nullptr;
	QXRtcPublisher *through = nullptr;
	if (stream == "noop") {
		target = noop.get();
		through = &publisher();
	} else if (stream == "loopback") {
		target = &loopbackStream();
		through = &loopbackPublisher();
	} else {
		std::fprintf(stderr, "publisher_push_benchmark: no stream \"%.*s\"\n", static_cast<int>(stream.size()),
			     stream.data());
		return 2;
	}
	CacheEvictor caches;
	const auto cold = [&caches](auto push) {
		caches.evict();
		return qx::bench::AlternatingRounds::timeNs(push);
	};
	const auto pushed = [&] { return cold([through] { through->pushVideoFrame(&frame); }); };
	const auto direct = [&] {
		return cold([target] {
			benchmark::DoNotOptimize(target);
			target->pushVideoFrame(&frame);
		});
	};
	// Once untimed: the first push claims the thread's slot.
	pushed();
	direct();
	// Printed at the end, so that no output runs between an eviction and its push.
	std::vector<std::pair<double, double>> rounds(kColdRounds);
	for (int round = 0; round < kColdRounds; ++round) {
		auto &[measured, baseline] = rounds[static_cast<std::size_t>(round)];
		if (round % 2 == 0) {
			measured = pushed();
			baseline = direct();
		} else {
			baseline = direct();
			measured = pushed();
		}
	}
	for (const auto &[measured, baseline] : rounds) {
		std::printf("%.0f %.0f\n", measured, baseline);
	}
	return std::fflush(stdout) == 0 ? 0 : 1;
}

// The parent's side: this program started again with kColdChildFlag, its rounds read back;
// empty on failure. A cold push is a few dependent misses, and what each costs follows where
// the process's pages landed (its vtables, its thread's publisher slot, its objects): a
// process's ratio mostly stays put over its rounds, while from one process to the next it was
// anywhere from 1.3x to 2.3x into the no-op stream. A process per repetition draws the
// placement afresh, so that the average over the repetitions is the code's cost rather than
// one placement's.
std::vector<std::pair<double, double>> coldRoundsInChild(const char *stream)
{
	// Close-on-exec, so that the child keeps only the copy it is given as STDOUT_FILENO.
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0) {
		return {};
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
	char self[] = "/proc/self/exe";
	char flag[64];
	char name[64];
	std::snprintf(flag, sizeof flag, "%s", kColdChildFlag);
	std::snprintf(name, sizeof name, "%s", stream);
	char *const args[] = {self, flag, name, nullptr};
	pid_t child = 0;
	const int spawned = posix_spawn(&child, self, &actions, nullptr, args, environ);
	posix_spawn_file_actions_destroy(&actions);
	close(out[1]);
	std::vector<std::pair<double, double>> rounds;
	if (FILE *in = spawned == 0 ? fdopen(out[0], "r") : nullptr) {
		double measured = 0;
		double baseline = 0;
		while (std::fscanf(in, "%lf %lf", &measured, &baseline) == 2) {
			rounds.emplace_back(measured, baseline);
		}
		std::fclose(in);
	} else {
		close(out[0]);
	}
	int status = 0;
	if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		return {};
	}
	return rounds;
}

void coldPushes(benchmark::State &state, const char *stream)
{
	const std::vector<std::pair<double, double>> timed = coldRoundsInChild(stream);
	if (timed.size() != static_cast<std::size_t>(state.max_iterations)) {
		state.SkipWithError("the child process did not time its rounds");
		return;
	}
	qx::bench::AlternatingRounds rounds(timed.size());
	auto next = timed.begin();
	for (auto _ : state) {
		state.SetIterationTime(rounds.record(next->first, next->second));
		++next;
	}
	rounds.report(state);
}

void BM_Cold_NoopStream(benchmark::State &state)
{
	coldPushes(state, "noop");
}
void BM_Cold_LoopbackStream(benchmark::State &state)
{
	coldPushes(state, "loopback");
}

// A warm repetition's ratio settles on one of a few values (see the README), so it takes many
// repetitions for their average to repeat from run to run: 25 moved it by up to 19 %.
constexpr int kWarmRepetitions = 200;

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
BENCHMARK(BM_Cold_NoopStream)->Iterations(kColdRounds)->Repetitions(kColdRepetitions)->UseManualTime();
BENCHMARK(BM_Cold_LoopbackStream)->Iterations(kColdRounds)->Repetitions(kColdRepetitions)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && std::strcmp(argv[1], kColdChildFlag) == 0) {
		return runColdRounds(argv[2]);
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	allowedCpus();
	qx::bench::RatioReporter reporter(qx::bench::Representative::Fastest);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	const std::string warm = "/iterations:" + std::to_string(kWarmRounds) + "/manual_time/threads:";
	const std::string cold = "/iterations:" + std::to_string(kColdRounds) + "/manual_time";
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
