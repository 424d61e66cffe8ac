// What qx_rtc_output with the loopback client library costs the host per video frame.
//
// For each video mode (NV12 at 1280x720 and 1920x1080, 30 and 60 fps) one real libobs shows
// the host's test scene to two outputs at once, over the same frames: a raw output that does
// nothing (the baseline), and qx_rtc_output publishing into the loopback room (recording
// off). Each turn starts both, measures, and stops both; the one started first, which libobs
// calls first, changes every turn. Measured: the time inside each output's raw_video callback
// on libobs's video output thread and its raw_audio callback on the audio output thread (see
// callback_time.h), and the CPU time of the unnamed threads (the publisher's worker, the
// loopback's threads). Printed per mode: those figures per frame, the module's share of the
// host (ours beyond the baseline, as a fraction of the whole process's CPU in the same turn),
// and the frames libobs lost. The whole process is dominated by Mesa's rendering threads; it
// is the denominator and context only.
//
//   qx-system-benchmark [--seconds S] [--repeats R]     defaults: 2 s, 24 turns

#include "callback_time.h"
#include "host_options.h"
#include "host_scene.h"
#include "host_service.h"
#include "publish_session.h"
#include "qx-rtc-output/output_type.h"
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
// their threads; the publisher's worker and the loopback's threads do not, and the baseline
// output starts none, so the unnamed threads are ours (and this program's sleeping main thread).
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
	qxbench::CallbackTime baseline;
	qxbench::CallbackTime ours;
	int32_t baselineFrames;
	int32_t ourFrames;
	uint32_t lagged;
	uint32_t skipped;

	static Snapshot take(obs_output_t *baseline, obs_output_t *ours)
	{
		return {processCpuNs(),
			threadCpuNs(),
			qxbench::callbackTime(obs_output_get_id(baseline)),
			qxbench::callbackTime(obs_output_get_id(ours)),
			obs_output_get_total_frames(baseline),
			obs_output_get_total_frames(ours),
			obs_get_lagged_frames(),
			video_output_get_skipped_frames(obs_get_video())};
	}
};

// Time of one output's code, per video frame.
struct OutputTime {
	double videoCallbackNs = 0;
	double audioCallbackNs = 0;
	double unnamedThreadsNs = 0;

	double totalNs() const { return videoCallbackNs + audioCallbackNs + unnamedThreadsNs; }
};

// One turn's figures, per video frame.
struct Turn {
	double processNs = 0;
	OutputTime baseline;
	OutputTime ours;
	int32_t baselineFrames = 0;
	int32_t ourFrames = 0;
	uint32_t lagged = 0;
	uint32_t skipped = 0;

	// Ours beyond the baseline (the clock reads), as a fraction of the whole process.
	double share() const { return (ours.totalNs() - baseline.totalNs()) / processNs; }
};

Turn measure(obs_output_t *baseline, obs_output_t *ours, double seconds)
{
	const Snapshot before = Snapshot::take(baseline, ours);
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	const Snapshot after = Snapshot::take(baseline, ours);

	Turn turn;
	turn.baselineFrames = after.baselineFrames - before.baselineFrames;
	turn.ourFrames = after.ourFrames - before.ourFrames;
	turn.lagged = after.lagged - before.lagged;
	turn.skipped = after.skipped - before.skipped;
	const double frames = std::max(turn.ourFrames, 1);
	const auto perFrame = [&](uint64_t from, uint64_t to) { return static_cast<double>(to - from) / frames; };
	turn.processNs = perFrame(before.processNs, after.processNs);
	turn.baseline.videoCallbackNs = perFrame(before.baseline.videoNs, after.baseline.videoNs);
	turn.baseline.audioCallbackNs = perFrame(before.baseline.audioNs, after.baseline.audioNs);
	turn.ours.videoCallbackNs = perFrame(before.ours.videoNs, after.ours.videoNs);
	turn.ours.audioCallbackNs = perFrame(before.ours.audioNs, after.ours.audioNs);
	// This program's main thread is unnamed too, but sleeps through the turn.
	const long mainThread = getpid();
	for (const auto &[id, thread] : after.threads) {
		if (thread.name != processName() || id == mainThread) {
			continue;
		}
		const auto earlier = before.threads.find(id);
		turn.ours.unnamedThreadsNs +=
		    perFrame(earlier == before.threads.end() ? 0 : earlier->second.ns, thread.ns);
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

	std::vector<Turn> turns;
	// One turn first, unmeasured: shader compilation and first allocations.
	for (int turn = -1; turn < repeats; ++turn) {
		// libobs calls the outputs in the order they started: each goes first every other turn.
		const bool baselineFirst = turn % 2 == 0;
		if (baselineFirst) {
			obs_output_start(null);
		}
		std::string error;
		if (!session.start(error) || !statuses.published()) {
			std::fprintf(stderr, "qx-system-benchmark: qx_rtc_output did not publish: %s\n", error.c_str());
			std::exit(1);
		}
		if (!baselineFirst) {
			obs_output_start(null);
		}
		const Turn measured = measure(null, session.output(), turn < 0 ? 1.0 : seconds);
		session.stop();
		obs_output_stop(null);
		if (turn < 0) {
			continue;
		}
		if (measured.ours.videoCallbackNs <= 0 || measured.ours.audioCallbackNs <= 0 ||
		    measured.baseline.videoCallbackNs <= 0 || measured.baseline.audioCallbackNs <= 0) {
			std::fprintf(stderr, "qx-system-benchmark: the callbacks were not timed\n");
			std::exit(1);
		}
		turns.push_back(measured);
	}
	obs_output_release(null);

	const auto medianOf = [&](double (*field)(const Turn &)) {
		std::vector<double> values;
		for (const Turn &turn : turns) {
			values.push_back(field(turn));
		}
		return median(values);
	};
	std::vector<double> shares;
	for (const Turn &turn : turns) {
		shares.push_back(turn.share());
	}
	const double share = median(shares);

	std::printf("%ux%u %u fps\n", mode.width, mode.height, mode.fps);
	const auto row = [&](const char *label, double (*baseline)(const Turn &), double (*ours)(const Turn &)) {
		std::printf("  %-40s %9.2f us -> %9.2f us\n", label, medianOf(baseline) / 1000, medianOf(ours) / 1000);
	};
	row(
	    "in raw_video (video thread)", [](const Turn &t) { return t.baseline.videoCallbackNs; },
	    [](const Turn &t) { return t.ours.videoCallbackNs; });
	row(
	    "in raw_audio (audio thread)", [](const Turn &t) { return t.baseline.audioCallbackNs; },
	    [](const Turn &t) { return t.ours.audioCallbackNs; });
	std::printf("  %-40s %12s -> %9.2f us\n", "unnamed threads, CPU (worker, loopback)", "",
		    medianOf([](const Turn &t) { return t.ours.unnamedThreadsNs; }) / 1000);
	row(
	    "the output's code, all threads", [](const Turn &t) { return t.baseline.totalNs(); },
	    [](const Turn &t) { return t.ours.totalNs(); });
	std::printf("  %-40s %12s    %9.2f us\n", "whole process, CPU (context)", "",
		    medianOf([](const Turn &t) { return t.processNs; }) / 1000);
	std::printf("  module's share of the host: %.4f%% (turns %.4f-%.4f%%; goal <= %.0f%%: %s)\n", 100 * share,
		    100 * *std::min_element(shares.begin(), shares.end()),
		    100 * *std::max_element(shares.begin(), shares.end()), 100 * kShareGoal,
		    share <= kShareGoal ? "met" : "MISSED");
	Turn total;
	for (const Turn &turn : turns) {
		total.baselineFrames += turn.baselineFrames;
		total.ourFrames += turn.ourFrames;
		total.lagged += turn.lagged;
		total.skipped += turn.skipped;
	}
	std::printf("  frames %d / %d, rendered late %u, skipped by the video thread %u\n", total.baselineFrames,
		    total.ourFrames, total.lagged, total.skipped);
	std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	double seconds = 2;
	int repeats = 24;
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
	qxbench::timeCallbacksOf(qx_rtc_output::kOutputId);
	const qxheadless::TempDir workDir("qx-system-benchmark");
	fs::current_path(workDir.path());

	std::printf("NV12, test scene, shown to two outputs over the same frames: a raw output that does nothing "
		    "(the baseline) and qx_rtc_output into the loopback room.\nPer video frame, baseline -> ours: "
		    "medians of %d turns of %.1f s; frames summed (baseline / ours).\n",
		    repeats, seconds);
	for (const Mode &mode :
	     {Mode{1280, 720, 30}, Mode{1280, 720, 60}, Mode{1920, 1080, 30}, Mode{1920, 1080, 60}}) {
		runMode(mode, seconds, repeats);
	}
	return 0;
}
