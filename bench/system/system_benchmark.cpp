// What qx_rtc_output with the loopback client library costs the host per video frame.
//
// For each video mode (NV12 at 1280x720 and 1920x1080, 30 and 60 fps) one real libobs shows
// the host's test scene, and two outputs take turns over it: a raw output that does nothing
// (the baseline), and qx_rtc_output publishing into the loopback room (recording off). Each
// turn measures, over the same stretch of frames, the CPU time of the whole process and of
// libobs's video output thread (where raw outputs get their frames), and libobs's frame
// counters. Printed per mode: CPU per frame of each, their ratio, and the frames libobs lost
// (rendered late, or skipped because an output held up its video thread).
//
//   qx-system-benchmark [--seconds S] [--repeats R]     defaults: 3 s, 3 alternating turns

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
// libobs's video output thread, as the kernel names it (15 characters at most).
constexpr const char *kVideoThreadName = "video-io: video";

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

// CPU time of each thread of this process by name, in nanoseconds (the kernel's scheduler
// statistics: exact, unlike the tick-based counters).
std::map<std::string, uint64_t> threadCpuNs()
{
	std::map<std::string, uint64_t> byName;
	for (const auto &task : fs::directory_iterator("/proc/self/task")) {
		std::ifstream commFile(task.path() / "comm");
		std::ifstream schedFile(task.path() / "schedstat");
		std::string name;
		uint64_t runNs = 0;
		if (std::getline(commFile, name) && (schedFile >> runNs)) {
			byName[name] += runNs;
		}
	}
	return byName;
}

struct Snapshot {
	uint64_t processNs;
	std::map<std::string, uint64_t> threads;
	int32_t frames;
	uint32_t lagged;
	uint32_t skipped;

	static Snapshot take(obs_output_t *output)
	{
		return {processCpuNs(), threadCpuNs(), obs_output_get_total_frames(output), obs_get_lagged_frames(),
			video_output_get_skipped_frames(obs_get_video())};
	}
};

struct Turn {
	double processNsPerFrame = 0;
	double videoThreadNsPerFrame = 0;
	double unnamedThreadsNsPerFrame = 0;
	int32_t frames = 0;
	uint32_t lagged = 0;
	uint32_t skipped = 0;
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
	turn.processNsPerFrame = static_cast<double>(after.processNs - before.processNs) / frames;
	const auto video = [](const Snapshot &s) {
		const auto found = s.threads.find(kVideoThreadName);
		return found == s.threads.end() ? 0 : found->second;
	};
	turn.videoThreadNsPerFrame = static_cast<double>(video(after) - video(before)) / frames;
	const auto unnamed = [](const Snapshot &s) {
		const auto found = s.threads.find(processName());
		return found == s.threads.end() ? 0 : found->second;
	};
	turn.unnamedThreadsNsPerFrame = static_cast<double>(unnamed(after) - unnamed(before)) / frames;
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

	std::vector<double> nullProcess, qxProcess, nullVideo, qxVideo, nullUnnamed, qxUnnamed;
	Turn nullTotal, qxTotal;
	const auto add = [](Turn &total, const Turn &turn) {
		total.frames += turn.frames;
		total.lagged += turn.lagged;
		total.skipped += turn.skipped;
	};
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
		nullProcess.push_back(n.processNsPerFrame);
		qxProcess.push_back(q.processNsPerFrame);
		nullVideo.push_back(n.videoThreadNsPerFrame);
		qxVideo.push_back(q.videoThreadNsPerFrame);
		nullUnnamed.push_back(n.unnamedThreadsNsPerFrame);
		qxUnnamed.push_back(q.unnamedThreadsNsPerFrame);
		add(nullTotal, n);
		add(qxTotal, q);
	}
	obs_output_release(null);

	const double np = median(nullProcess), qp = median(qxProcess);
	const double nv = median(nullVideo), qv = median(qxVideo);
	const double nu = median(nullUnnamed), qu = median(qxUnnamed);
	std::printf("%ux%u %u fps\n", mode.width, mode.height, mode.fps);
	std::printf("  process CPU per frame     %9.1f us -> %9.1f us  ratio %.3f\n", np / 1000, qp / 1000, qp / np);
	std::printf("  video thread CPU / frame  %9.1f us -> %9.1f us  ratio %.2f\n", nv / 1000, qv / 1000,
		    nv > 0 ? qv / nv : 0.0);
	std::printf("  unnamed threads CPU/frame %9.1f us -> %9.1f us  (publisher worker, loopback)\n", nu / 1000,
		    qu / 1000);
	std::printf("  added per frame (video thread + unnamed threads): %.1f us = %.3f%% of the baseline process\n",
		    (qv - nv + qu - nu) / 1000, 100 * (qv - nv + qu - nu) / np);
	std::printf("  frames %d / %d, rendered late %u / %u, skipped by the video thread %u / %u\n", nullTotal.frames,
		    qxTotal.frames, nullTotal.lagged, qxTotal.lagged, nullTotal.skipped, qxTotal.skipped);
	std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	double seconds = 3.0;
	int repeats = 3;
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
	const qxheadless::TempDir workDir("qx-system-benchmark");
	fs::current_path(workDir.path());

	std::printf(
	    "NV12, test scene; baseline: a raw output that does nothing -> qx_rtc_output into the loopback "
	    "room.\nMedians of %d alternating turns of %.1f s; frames and lost frames summed (baseline / ours).\n",
	    repeats, seconds);
	for (const Mode &mode :
	     {Mode{1280, 720, 30}, Mode{1280, 720, 60}, Mode{1920, 1080, 30}, Mode{1920, 1080, 60}}) {
		runMode(mode, seconds, repeats);
	}
	return 0;
}
