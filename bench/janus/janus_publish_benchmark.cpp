// What publishing through the Janus client library costs, beside the least any publisher of
// the same frames must spend, and how late its frames arrive.
//
// Per video mode (I420 at 1280x720 and 1920x1080, 30 fps) and codec (VP8, H.264), inside
// scripts/janus-sandbox.sh, one benchmark alternates rounds of two sides fed the same frames
// (a counter in blocks of luma) at 30 fps and a tone in 1024-sample blocks, each from a
// thread of its own:
// - the library: login, a room of the case's own, join, publish into Janus, pushes;
// - the baseline: the library's own encode (media_encoding.h) from appsrc to the payloaders,
//   into fakesinks, in a bare GStreamer pipeline: the limit, with no WebRTC at all.
// Each round measures the process's CPU time over the same number of seconds after a warm-up,
// per frame pushed (the other side is torn down meanwhile). After the rounds, the library
// publishes once more with a subscriber in this process, which decodes what Janus forwards:
// the send-to-decode latency of each frame, by its counter; then, as its baseline in the same
// run, a bare webrtcbin publisher of the same encode (bare_publisher.h) into the same Janus
// and the same subscriber. The frames carry libobs's kind of timestamps (paced_feed.cpp). The
// library's own counters give the frames it dropped or refused in all its rounds.
//
//   janus-sandbox.sh -- qx-janus-benchmark [--seconds=S] [--rounds=R] [--latency-seconds=L]
//     defaults: 5 s per round, 3 rounds, 10 s of latency; Google Benchmark's flags too.

#include <gst/gst.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_encode.h"
#include "bare_publisher.h"
#include "janus_settings.h"
#include "latency_probe.h"
#include "library_publisher.h"
#include "paced_feed.h"
#include "support/alternating_rounds.h"
#include "support/ratio_reporter.h"

namespace {

using qxbench::Clock;
using qxrtc_janus::VideoCodec;

constexpr int32_t kFps = 30;
constexpr auto kWarmUp = std::chrono::seconds(1);
// Goals: the library's CPU per frame within 1.1x of the bare encode's; a frame sent as soon as
// it is encoded: send-to-decode p50 under 15 ms and p95 under 30 ms at 720p, and within 2x the
// bare publisher's; no frame dropped at 720p30.
constexpr double kCpuRatioGoal = 1.1;
constexpr double kLatencyP50GoalMs = 15;
constexpr double kLatencyP95GoalMs = 30;
constexpr double kLatencyRatioGoal = 2;

struct Settings {
	double roundSeconds = 5;
	int rounds = 3;
	double latencySeconds = 10;
};
Settings settings;

struct Case {
	int32_t width;
	int32_t height;
	VideoCodec codec;

	std::string name() const
	{
		return "JanusPublish/" + std::to_string(width) + "x" + std::to_string(height) + "/" +
		       qxrtc_janus::videoCodecName(codec);
	}
	std::string room() const
	{
		return "qx-bench-" + std::to_string(height) + "p-" + qxrtc_janus::videoCodecName(codec);
	}
};

// What a case measured beyond its rounds' ratio, for the summary.
struct Latency {
	double p50Ms = 0;
	double p95Ms = 0;
	double maxMs = 0;
	int64_t frames = 0;
	int64_t unreadable = 0;
};
struct Outcome {
	Latency library;
	Latency bare;
	int64_t pushed = 0;
	int64_t dropped = 0;
	int64_t refused = 0;
};
std::map<std::string, std::vector<Outcome>> outcomes;

double processCpuNs()
{
	timespec now{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

void sleepFor(double seconds)
{
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The process's CPU time per frame over `settings.roundSeconds` of `feed`, after its warm-up.
double cpuPerFrame(const qxbench::PacedFeed &feed)
{
	std::this_thread::sleep_for(kWarmUp);
	const double cpuBefore = processCpuNs();
	const int64_t framesBefore = feed.framesPushed();
	sleepFor(settings.roundSeconds);
	const double cpu = processCpuNs() - cpuBefore;
	const int64_t frames = feed.framesPushed() - framesBefore;
	return frames > 0 ? cpu / static_cast<double>(frames) : 0;
}

qxbench::MediaSink sinkOf(qxrtc::ILocalStream &stream)
{
	return {[&stream](const RtcVideoFrame &frame) { stream.pushVideoFrame(&frame); },
		[&stream](const RtcAudioFrame &block) { stream.pushAudioFrame(&block); }};
}

double libraryRound(benchmark::State &state, const Case &c)
{
	qxbench::LibraryPublisher publisher;
	if (!publisher.open(c.room())) {
		state.SkipWithError(publisher.error().c_str());
		return 0;
	}
	qxbench::PacedFeed feed(c.width, c.height, kFps, sinkOf(publisher.stream()));
	if (!publisher.publish(c.width, c.height, kFps)) {
		state.SkipWithError(publisher.error().c_str());
		return 0;
	}
	const double ns = cpuPerFrame(feed);
	feed.stop();
	publisher.leave();
	return ns;
}

double bareRound(benchmark::State &state, const Case &c)
{
	qxbench::BareEncode bare(c.codec, c.width, c.height, kFps);
	if (!bare.error().empty()) {
		state.SkipWithError(bare.error().c_str());
		return 0;
	}
	qxbench::PacedFeed feed(c.width, c.height, kFps,
				{[&bare](const RtcVideoFrame &frame) { bare.pushVideo(frame); },
				 [&bare](const RtcAudioFrame &block) { bare.pushAudio(block); }});
	const double ns = cpuPerFrame(feed);
	feed.stop();
	return ns;
}

double percentile(std::vector<double> values, double fraction)
{
	if (values.empty()) {
		return 0;
	}
	const auto at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
	std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
	return values[at];
}

// The send-to-decode latency of `feed`'s frames through Janus into a subscriber of `room`,
// once `room` publishes.
bool measureLatency(benchmark::State &state, const std::string &room, const qxbench::PacedFeed &feed, Latency &latency)
{
	qxbench::LatencyProbe probe(room, feed);
	if (!probe.firstFrame()) {
		state.SkipWithError(("no frame decoded: " + probe.figures().ended).c_str());
		return false;
	}
	std::this_thread::sleep_for(kWarmUp);
	probe.restart();
	sleepFor(settings.latencySeconds);
	const qxbench::LatencyProbe::Figures figures = probe.figures();
	latency.frames = static_cast<int64_t>(figures.latenciesMs.size());
	latency.unreadable = figures.unreadable;
	latency.p50Ms = percentile(figures.latenciesMs, 0.5);
	latency.p95Ms = percentile(figures.latenciesMs, 0.95);
	latency.maxMs = percentile(figures.latenciesMs, 1.0);
	return true;
}

bool libraryLatency(benchmark::State &state, const Case &c, Latency &latency)
{
	qxbench::LibraryPublisher publisher;
	if (!publisher.open(c.room())) {
		state.SkipWithError(publisher.error().c_str());
		return false;
	}
	qxbench::PacedFeed feed(c.width, c.height, kFps, sinkOf(publisher.stream()));
	if (!publisher.publish(c.width, c.height, kFps)) {
		state.SkipWithError(publisher.error().c_str());
		return false;
	}
	const bool measured = measureLatency(state, c.room(), feed, latency);
	feed.stop();
	publisher.leave();
	return measured;
}

bool bareLatency(benchmark::State &state, const Case &c, Latency &latency)
{
	const std::string room = c.room() + "-bare";
	qxbench::BarePublisher publisher(c.codec, c.width, c.height, kFps);
	qxbench::PacedFeed feed(c.width, c.height, kFps,
				{[&publisher](const RtcVideoFrame &frame) { publisher.pushVideo(frame); },
				 [&publisher](const RtcAudioFrame &block) { publisher.pushAudio(block); }});
	if (!publisher.publish(room)) {
		state.SkipWithError(("bare publisher: " + publisher.error()).c_str());
		return false;
	}
	const bool measured = measureLatency(state, room, feed, latency);
	feed.stop();
	return measured;
}

void BM_JanusPublish(benchmark::State &state, const Case &c)
{
	// The library reads its codec from the environment as a room starts publishing. The
	// variable exists from main on, so this only swaps glibc's pointer to its value.
	setenv(qxrtc_janus::kVideoCodecVariable, qxrtc_janus::videoCodecName(c.codec), 1);
	const QxrtcJanusStats before = qxbench::janusStats();
	qx::bench::AlternatingRounds rounds(static_cast<size_t>(settings.rounds));
	for (auto _ : state) {
		state.SetIterationTime(
		    rounds.round([&] { return libraryRound(state, c); }, [&] { return bareRound(state, c); }));
		if (state.error_occurred()) {
			break;
		}
	}
	Outcome outcome;
	if (state.error_occurred() || !libraryLatency(state, c, outcome.library) ||
	    !bareLatency(state, c, outcome.bare)) {
		return;
	}
	const QxrtcJanusStats after = qxbench::janusStats();
	outcome.pushed = after.videoPushed - before.videoPushed;
	outcome.dropped = after.videoDropped - before.videoDropped;
	outcome.refused = after.videoRefused - before.videoRefused;
	rounds.report(state);
	state.counters["p50_ms"] = outcome.library.p50Ms;
	state.counters["p95_ms"] = outcome.library.p95Ms;
	state.counters["bare_p50_ms"] = outcome.bare.p50Ms;
	state.counters["bare_p95_ms"] = outcome.bare.p95Ms;
	state.counters["dropped"] = static_cast<double>(outcome.dropped);
	state.counters["refused"] = static_cast<double>(outcome.refused);
	outcomes[c.name()].push_back(outcome);
}

// Takes this program's own flags out of argv.
void takeOwnFlags(int &argc, char **argv)
{
	const auto valueOf = [](const char *argument, const char *flag) -> const char * {
		const size_t length = std::strlen(flag);
		return std::strncmp(argument, flag, length) == 0 && argument[length] == '=' ? argument + length + 1
											    : nullptr;
	};
	int kept = 1;
	for (int i = 1; i < argc; ++i) {
		if (const char *value = valueOf(argv[i], "--seconds")) {
			settings.roundSeconds = std::max(1.0, std::atof(value));
		} else if (const char *rounds = valueOf(argv[i], "--rounds")) {
			settings.rounds = std::max(1, std::atoi(rounds));
		} else if (const char *latency = valueOf(argv[i], "--latency-seconds")) {
			settings.latencySeconds = std::max(1.0, std::atof(latency));
		} else {
			argv[kept++] = argv[i];
		}
	}
	argc = kept;
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	takeOwnFlags(argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	// Before any thread exists: later cases only overwrite it (see BM_JanusPublish).
	setenv(qxrtc_janus::kVideoCodecVariable, qxrtc_janus::videoCodecName(VideoCodec::kVp8), 1);
	gst_init(nullptr, nullptr);

	std::vector<Case> cases;
	for (const auto &[width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
		for (VideoCodec codec : {VideoCodec::kVp8, VideoCodec::kH264}) {
			cases.push_back({width, height, codec});
		}
	}
	for (const Case &c : cases) {
		benchmark::RegisterBenchmark(c.name().c_str(), BM_JanusPublish, c)
		    ->Iterations(settings.rounds)
		    ->UseManualTime()
		    ->Unit(benchmark::kMillisecond);
	}
	qx::bench::RatioReporter reporter(qx::bench::Representative::MedianWhenPresent);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	std::printf("\nI420 at %d fps, %d rounds of %.1f s each side, latency over %.1f s. CPU per frame, library / "
		    "bare encode (goal <= %.1fx):\n",
		    kFps, settings.rounds, settings.roundSeconds, settings.latencySeconds, kCpuRatioGoal);
	const std::string suffix = "/iterations:" + std::to_string(settings.rounds) + "/manual_time";
	for (const Case &c : cases) {
		reporter.printRoundRatio(c.name(), c.name() + suffix);
	}
	std::printf(
	    "\nSend-to-decode latency through Janus, the library beside a bare webrtcbin publisher (goals at "
	    "720p: p50 < %.0f ms, p95 < %.0f ms, each within %.0fx the bare one's), and frames the library lost "
	    "(goal 0 at 720p):\n",
	    kLatencyP50GoalMs, kLatencyP95GoalMs, kLatencyRatioGoal);
	const auto ratio = [](double ours, double bare) { return bare > 0 ? ours / bare : 0.0; };
	for (const Case &c : cases) {
		const bool hd = c.height == 720;
		for (const Outcome &o : outcomes[c.name()]) {
			const Latency &l = o.library;
			const Latency &b = o.bare;
			const bool met = l.p50Ms < kLatencyP50GoalMs && l.p95Ms < kLatencyP95GoalMs &&
					 ratio(l.p50Ms, b.p50Ms) <= kLatencyRatioGoal &&
					 ratio(l.p95Ms, b.p95Ms) <= kLatencyRatioGoal;
			std::printf(
			    "%s: library p50 %.1f ms, p95 %.1f ms, max %.1f ms over %lld frames (%lld unreadable); "
			    "bare p50 %.1f ms, p95 %.1f ms over %lld frames; ratio p50 %.2fx, p95 %.2fx%s; "
			    "dropped %lld, refused %lld of %lld pushed%s\n",
			    c.name().c_str(), l.p50Ms, l.p95Ms, l.maxMs, static_cast<long long>(l.frames),
			    static_cast<long long>(l.unreadable), b.p50Ms, b.p95Ms, static_cast<long long>(b.frames),
			    ratio(l.p50Ms, b.p50Ms), ratio(l.p95Ms, b.p95Ms), hd ? (met ? " (met)" : " (MISSED)") : "",
			    static_cast<long long>(o.dropped), static_cast<long long>(o.refused),
			    static_cast<long long>(o.pushed),
			    hd ? (o.dropped + o.refused == 0 ? " (met)" : " (MISSED)") : "");
		}
	}
	return 0;
}
