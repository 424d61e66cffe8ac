// What qx_rtc_output with the loopback client library costs the host per video frame.
//
// For each video mode (NV12 at 1280x720 and 1920x1080, 30 and 60 fps) one real libobs shows
// the host's test scene, and two outputs take turns over it: a raw output that does nothing
// (the baseline), and qx_rtc_output publishing into the loopback room (recording off). Each
// turn measures, over the same stretch of frames, the CPU time of the module's code: inside
// its raw_video callback on libobs's video output thread and its raw_audio callback on the
// audio output thread (each timed with the thread's CPU clock, see callback_cpu.h), and on
// the unnamed threads (the publisher's worker, the loopback's threads). The baseline is
// measured the same way, so that what the clock reads themselves cost drops out. Printed per
// mode: those figures per frame, the module's share of the host (ours beyond the baseline, as
// a fraction of the whole process in the same turn), and the frames libobs lost. The whole
// process is dominated by Mesa's rendering threads; it is the denominator and context only.
//
//   qx-system-benchmark [--seconds S] [--repeats R]     defaults: 1.5 s, 12 alternating turns

#include "callback_cpu.h"
#include "host_options.h"
#include "host_scene.h"
#include "host_service.h"
#include "publish_session.h"
#include "raw_output_type.h"
#include "test_source.h"

#include "headless/obs_host.h"
#include "headless/temp_dir.h"

#include <obs-module.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char *kNullOutputId = "qx_bench_null_output";
// The module's share of the host we aim to stay under at every mode.
constexpr double kShareGoal = 0.02;

// CPU time of this process, in nanoseconds.
uint64_t processCpuNs()
{
	rusage usage = {};
	getrusage(RUSAGE_SELF, &usage);
	const auto ns = [](const timeval &t) {
		return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_usec) * 1000u;
	};
	return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The name threads inherit when they set none: the program's. libobs, Mesa and Xlib name
// their threads; the publisher's worker and the loopback's threads do not, so in the
// qx_rtc_output turns the unnamed threads are ours (and this program's sleeping main thread).
const std::string &processName()
{
	static const std::string name = [] {
		std::ifstream comm("/proc/self/comm");
		std::string text;
		std::getline(comm, text);
		return text;
	}();
	return name;
}

struct ThreadCpu {
	std::string name;
	uint64_t ns;
};

// CPU time of each thread of this process by id, in nanoseconds (the kernel's scheduler
// statistics: exact, unlike the tick-based counters). Keyed by id so that a thread started
// within a turn counts from zero; threads that end within a turn take their time with them,
// which is why turns are measured before the outputs stop.
std::map<long, ThreadCpu> threadCpuNs()
{
	std::map<long, ThreadCpu> byId;
	for (const auto &task : fs::directory_iterator("/proc/self/task")) {
		std::ifstream commFile(task.path() / "comm");
		std::ifstream schedFile(task.path() / "schedstat");
		std::string name;
		uint64_t runNs = 0;
		if (std::getline(commFile, name) && (schedFile >> runNs)) {
			byId[std::stol(task.path().filename().string())] = {std::move(name), runNs};
		}
	}
	return byId;
}

struct Snapshot {
	uint64_t processNs;
	std::map<long, ThreadCpu> threads;
	qxbench::CallbackCpu callbacks;
	int32_t frames;
	uint32_t lagged;
	uint32_t skipped;

	static Snapshot take(obs_output_t *output)
	{
		return {processCpuNs(),
			threadCpuNs(),
			qxbench::callbackCpu(obs_output_get_id(output)),
			obs_output_get_total_frames(output),
			obs_get_lagged_frames(),
			video_output_get_skipped_frames(obs_get_video())};
	}
};

// One turn's figures, per video frame.
struct Turn {
	double processNs = 0;
	double videoCallbackNs = 0;
	double audioCallbackNs = 0;
	double unnamedThreadsNs = 0;
	int32_t frames = 0;
	uint32_t lagged = 0;
	uint32_t skipped = 0;

	double outputNs() const { return videoCallbackNs + audioCallbackNs + unnamedThreadsNs; }
};

Turn measure(obs_output_t *output, double seconds)
{
	const Snapshot before = Snapshot::take(output);
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	const Snapshot after = Snapshot::take(output);

	Turn turn;
	turn.frames = after.frames - before.frames;
	turn.lagged = after.lagged - before.lagged;
	turn.skipped = after.skipped - before.skipped;
	const double frames = std::max(turn.frames, 1);
	turn.processNs = static_cast<double>(after.processNs - before.processNs) / frames;
	turn.videoCallbackNs = static_cast<double>(after.callbacks.videoNs - before.callbacks.videoNs) / frames;
	turn.audioCallbackNs = static_cast<double>(after.callbacks.audioNs - before.callbacks.audioNs) / frames;
	// This program's main thread is unnamed too, but sleeps through the turn.
	const long mainThread = getpid();
	for (const auto &[id, thread] : after.threads) {
		if (thread.name != processName() || id == mainThread) {
			continue;
		}
		const auto earlier = before.threads.find(id);
		const uint64_t startNs = earlier == before.threads.end() ? 0 : earlier->second.ns;
		turn.unnamedThreadsNs += static_cast<double>(thread.ns - startNs) / frames;
	}
	return turn;
}

double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	const size_t middle = values.size() / 2;
	return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Mode {
	uint32_t width;
	uint32_t height;
	uint32_t fps;
};

class StatusWait {
public:
	void record(const qx_push_status::Report &status)
	{
		std::lock_guard lock(mutex);
		lastStatus = status.status;
		changed.notify_all();
	}
	// Waits (with a hang guard) for the next status; true when it says publishing.
	bool published()
	{
		std::unique_lock lock(mutex);
		changed.wait_for(lock, std::chrono::seconds(30), [&] { return lastStatus != 0; });
		return std::exchange(lastStatus, 0) == qx_push_status::kPublishing;
	}

private:
	std::mutex mutex;
	std::condition_variable changed;
	int64_t lastStatus = 0;
};

void runMode(const Mode &mode, double seconds, int repeats)
{
	qxheadless::HostOptions hostOptions;
	hostOptions.video.width = mode.width;
	hostOptions.video.height = mode.height;
	hostOptions.video.fpsNumerator = mode.fps;
	hostOptions.video.format = VIDEO_FORMAT_NV12;
	hostOptions.display.width = mode.width;
	hostOptions.display.height = mode.height;
	qxheadless::ObsHost host(hostOptions);
	qxhost::registerTestSource();
	qxhost::registerHostService();
	// The baseline: the same raw output set-up, doing nothing with the frames.
	qxhost::registerRawOutputType(
	    kNullOutputId, nullptr, [](void *, video_data *) {}, [](void *, audio_data *) {});
	host.loadModule(QX_BENCH_MODULE, QX_BENCH_MODULE_DATA);
	host.finishModuleLoading();

	qxhost::HostOptions options;
	options.width = mode.width;
	options.height = mode.height;
	const qxhost::HostScene scene(options);
	obs_output_t *null = obs_output_create(kNullOutputId, "bench-null", nullptr, nullptr);
	StatusWait statuses;
	qxhost::PublishSession session(options, [&](const qx_push_status::Report &status) { statuses.record(status); });
	if (!scene.error().empty() || null == nullptr || !session.ok()) {
		std::fprintf(stderr, "qx-system-benchmark: cannot set up %ux%u: %s\n", mode.width, mode.height,
			     scene.error().c_str());
		std::exit(1);
	}

	std::vector<Turn> nullTurns, qxTurns;
	// One turn of each first, unmeasured: shader compilation and first allocations.
	for (int turn = -1; turn < repeats; ++turn) {
		obs_output_start(null);
		const Turn n = measure(null, turn < 0 ? 1.0 : seconds);
		obs_output_stop(null);

		std::string error;
		if (!session.start(error) || !statuses.published()) {
			std::fprintf(stderr, "qx-system-benchmark: qx_rtc_output did not publish: %s\n", error.c_str());
			std::exit(1);
		}
		const Turn q = measure(session.output(), turn < 0 ? 1.0 : seconds);
		session.stop();
		if (turn < 0) {
			continue;
		}
		if (q.videoCallbackNs <= 0 || q.audioCallbackNs <= 0) {
			std::fprintf(stderr, "qx-system-benchmark: the callbacks of %s were not timed\n",
				     qxhost::kRtcOutputId);
			std::exit(1);
		}
		nullTurns.push_back(n);
		qxTurns.push_back(q);
	}
	obs_output_release(null);

	const auto medianOf = [](const std::vector<Turn> &turns, double (*field)(const Turn &)) {
		std::vector<double> values;
		for (const Turn &turn : turns) {
			values.push_back(field(turn));
		}
		return median(values);
	};
	// Neighbouring turns share the machine's load: the share is taken per pair of turns, its
	// median and spread printed.
	std::vector<double> shares;
	for (size_t i = 0; i < qxTurns.size(); ++i) {
		shares.push_back((qxTurns[i].outputNs() - nullTurns[i].outputNs()) / qxTurns[i].processNs);
	}
	const double share = median(shares);

	std::printf("%ux%u %u fps\n", mode.width, mode.height, mode.fps);
	const auto row = [&](const char *label, double (*field)(const Turn &)) {
		std::printf("  %-40s %9.2f us -> %9.2f us\n", label, medianOf(nullTurns, field) / 1000,
			    medianOf(qxTurns, field) / 1000);
	};
	row("raw_video callback (video thread)", [](const Turn &t) { return t.videoCallbackNs; });
	row("raw_audio callback (audio thread)", [](const Turn &t) { return t.audioCallbackNs; });
	row("unnamed threads (worker, loopback)", [](const Turn &t) { return t.unnamedThreadsNs; });
	row("the output's code, all threads", [](const Turn &t) { return t.outputNs(); });
	row("whole process (context)", [](const Turn &t) { return t.processNs; });
	std::printf("  module's share of the host: %.4f%% (turns %.4f-%.4f%%; goal <= %.0f%%: %s)\n", 100 * share,
		    100 * *std::min_element(shares.begin(), shares.end()),
		    100 * *std::max_element(shares.begin(), shares.end()), 100 * kShareGoal,
		    share <= kShareGoal ? "met" : "MISSED");
	Turn nullTotal, qxTotal;
	for (size_t i = 0; i < qxTurns.size(); ++i) {
		for (auto [total, turn] : {std::pair{&nullTotal, &nullTurns[i]}, std::pair{&qxTotal, &qxTurns[i]}}) {
			total->frames += turn->frames;
			total->lagged += turn->lagged;
			total->skipped += turn->skipped;
		}
	}
	std::printf("  frames %d / %d, rendered late %u / %u, skipped by the video thread %u / %u\n", nullTotal.frames,
		    qxTotal.frames, nullTotal.lagged, qxTotal.lagged, nullTotal.skipped, qxTotal.skipped);
	std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	double seconds = 1.5;
	int repeats = 12;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (std::strcmp(argv[i], "--seconds") == 0) {
			seconds = std::max(0.5, std::atof(argv[i + 1]));
		} else if (std::strcmp(argv[i], "--repeats") == 0) {
			repeats = std::max(1, std::atoi(argv[i + 1]));
		}
	}
	// Publishing only: the room records nothing, so no disk writes enter the figures. The
	// client library's log goes to the working directory: a folder of our own.
	unsetenv("QXRTC_LOOPBACK");
	qxbench::timeCallbacksOf(kNullOutputId);
	qxbench::timeCallbacksOf(qxhost::kRtcOutputId);
	const qxheadless::TempDir workDir("qx-system-benchmark");
	fs::current_path(workDir.path());

	std::printf("NV12, test scene; baseline: a raw output that does nothing -> qx_rtc_output into the loopback "
		    "room.\nCPU per frame (baseline -> ours): medians of %d alternating turns of %.1f s; frames and "
		    "lost frames summed (baseline / ours).\n",
		    repeats, seconds);
	for (const Mode &mode :
	     {Mode{1280, 720, 30}, Mode{1280, 720, 60}, Mode{1920, 1080, 30}, Mode{1920, 1080, 60}}) {
		runMode(mode, seconds, repeats);
	}
	return 0;
}
