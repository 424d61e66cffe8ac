// qx-rtc-host as a user runs it: a real libobs, the qx-rtc-output module and the loopback
// room, judged by what the host prints and by the recording the room leaves.

#include "counter_run.h"
#include "frame_counter_pattern.h"
#include "host_process.h"
#include "room_summary.h"
#include "temp_dir.h"
#include "tone_analysis.h"
#include "wav_reader.h"
#include "y4m_reader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using qxe2e::HostProcess;
using qxe2e::TempDir;

// libobs's frame interval at 30 fps, and one block of 1024 samples at 48000 Hz.
constexpr uint64_t kFrameIntervalNs = 33333333;
constexpr double kAudioBlockNs = 1024 * 1e9 / 48000;
// Far more than the few frames libobs's pipelines put between the two tracks' starts, far
// less than any mix-up of units or clocks.
constexpr int64_t kSameClockBoundNs = 1000000000;
// Never printed, never logged: the part of the stream key after the live id.
constexpr const char *kKeySecret = "e2e-Secret-Pin-7c1f";
const std::string kLiveId = "e2e-live";
const std::string kKey = kLiveId + "?" + kKeySecret;

// "name k1=v1 k2=v2 ..." -> {k1: v1, k2: v2}.
std::map<std::string, std::string> fields(const std::string &line)
{
	std::map<std::string, std::string> result;
	std::istringstream words(line);
	std::string word;
	while (words >> word) {
		const size_t equals = word.find('=');
		if (equals != std::string::npos) {
			result[word.substr(0, equals)] = word.substr(equals + 1);
		}
	}
	return result;
}

int64_t number(const std::map<std::string, std::string> &values, const std::string &name)
{
	const auto found = values.find(name);
	return found == values.end() ? -1 : std::stoll(found->second);
}

std::string fileText(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

class HostE2eTest : public testing::Test {
protected:
	using Environment = std::vector<std::pair<std::string, std::string>>;

	// Runs the host in this test's directory with `loopback` as QXRTC_LOOPBACK and the
	// variables of `environment` besides.
	std::unique_ptr<HostProcess> startHost(std::vector<std::string> arguments, const std::string &loopback = "",
					       const Environment &environment = {})
	{
		std::vector<std::string> all = {"--size", "320x240", "--fps", "30", "--key", kKey};
		all.insert(all.end(), arguments.begin(), arguments.end());
		Environment variables = {{"QXRTC_LOOPBACK", loopback}};
		variables.insert(variables.end(), environment.begin(), environment.end());
		return std::make_unique<HostProcess>(QX_E2E_HOST, all, dir.path().string(), variables);
	}

	int runHost(std::vector<std::string> arguments, const std::string &loopback = "",
		    const Environment &environment = {})
	{
		host = startHost(std::move(arguments), loopback, environment);
		const int exitCode = host->wait();
		// Whatever else happens, the secret part of the key is never shown.
		EXPECT_EQ(host->standardOutput().find(kKeySecret), std::string::npos);
		EXPECT_EQ(host->standardError().find(kKeySecret), std::string::npos);
		return exitCode;
	}

	std::string diagnostics() const
	{
		return host ? "stdout:\n" + host->standardOutput() + "\nstderr:\n" + host->standardError() : "";
	}

	std::vector<std::map<std::string, std::string>> linesOf(std::string_view prefix) const
	{
		std::vector<std::map<std::string, std::string>> result;
		for (const std::string &line : host->outputLines(prefix)) {
			result.push_back(fields(line));
		}
		return result;
	}

	TempDir dir;
	std::unique_ptr<HostProcess> host;
};

struct RecordingCase {
	const char *name;
	const char *format;
	double toneHz;
};

class HostRecordingTest : public HostE2eTest, public testing::WithParamInterface<RecordingCase> {};

TEST_P(HostRecordingTest, RoomRecordsEveryFrameAndTheTone)
{
	const RecordingCase &c = GetParam();
	const fs::path recordDir = dir.path() / "recording";
	ASSERT_EQ(runHost({"--format", c.format, "--tone", std::to_string(c.toneHz), "--duration", "3", "--record",
			   recordDir.string()}),
		  0)
	    << diagnostics();

	const auto statuses = linesOf("status=");
	ASSERT_EQ(statuses.size(), 1u) << diagnostics();
	EXPECT_EQ(statuses[0].at("status"), "2");
	EXPECT_EQ(statuses[0].at("liveid"), kLiveId);
	const std::string room = statuses[0].at("conferenceid");
	ASSERT_FALSE(room.empty());
	const auto cycles = linesOf("cycle 1/1 result=");
	ASSERT_EQ(cycles.size(), 1u) << diagnostics();
	const auto &cycle = cycles[0];
	EXPECT_EQ(cycle.at("result"), "ok");
	EXPECT_EQ(number(cycle, "video-rejected"), 0);
	EXPECT_EQ(number(cycle, "audio-rejected"), 0);

	for (const char *extension : {".y4m", ".wav", ".png", ".json"}) {
		const std::string file = (recordDir / (room + extension)).string();
		EXPECT_NE(host->standardOutput().find("recording: " + file), std::string::npos) << file;
	}

	qxe2e::RoomSummary summary;
	std::string error;
	ASSERT_TRUE(qxe2e::readRoomSummary((recordDir / (room + ".json")).string(), summary, error)) << error;
	EXPECT_EQ(summary.room, room);
	EXPECT_EQ(summary.video.rejected, 0);
	EXPECT_EQ(summary.audio.rejected, 0);
	// Timestamps rise on libobs's grid: video exactly one frame interval apart (a frame
	// libobs itself skipped leaves a hole), audio one block of 1024 samples apart.
	ASSERT_GT(summary.video.lastTimestamp, summary.video.firstTimestamp);
	ASSERT_GT(summary.audio.lastTimestamp, summary.audio.firstTimestamp);
	const uint64_t videoSpan = summary.video.lastTimestamp - summary.video.firstTimestamp;
	EXPECT_EQ(videoSpan % kFrameIntervalNs, 0u);
	const auto gridFrames = static_cast<int64_t>(videoSpan / kFrameIntervalNs) + 1;
	EXPECT_GE(gridFrames, summary.video.accepted);
	EXPECT_LE(gridFrames - summary.video.accepted, number(cycle, "host-skipped"));
	const double audioSpan = static_cast<double>(summary.audio.lastTimestamp - summary.audio.firstTimestamp);
	EXPECT_NEAR(audioSpan, static_cast<double>(summary.audio.accepted - 1) * kAudioBlockNs,
		    static_cast<double>(summary.audio.accepted));
	// Both tracks on the host's one clock, in nanoseconds. libobs itself starts a raw
	// output's audio some frames after its video, so the bound is loose.
	const auto firstVideo = static_cast<int64_t>(summary.video.firstTimestamp);
	const auto firstAudio = static_cast<int64_t>(summary.audio.firstTimestamp);
	EXPECT_LT(std::abs(firstAudio - firstVideo), kSameClockBoundNs);

	// The picture: every frame the room recorded shows the next counter, except where the
	// room says it dropped frames from the recording, where libobs's video thread skipped
	// frames (they never reached the output; the cycle line counts them), or where libobs
	// repeated a frame its graphics thread rendered late.
	qxe2e::Y4mReader video((recordDir / (room + ".y4m")).string());
	ASSERT_TRUE(video.ok()) << video.error();
	EXPECT_EQ(video.header().width, 320u);
	EXPECT_EQ(video.header().height, 240u);
	const qxhost::FrameCounterPattern pattern(320, 240);
	std::vector<std::optional<uint32_t>> counters;
	qxe2e::Y4mFrame frame;
	while (video.next(frame)) {
		counters.push_back(pattern.decode(frame.y.data(), 320));
	}
	EXPECT_TRUE(video.ok()) << video.error();
	EXPECT_EQ(static_cast<int64_t>(counters.size()), summary.video.recorded);
	// libobs keeps its frame rate however loaded the machine (it repeats late frames), so
	// three seconds give far more than one second's worth, whatever the start-up took.
	EXPECT_GE(counters.size(), 30u);
	const qxe2e::CounterRun run = qxe2e::analyzeCounterRun(counters);
	EXPECT_EQ(run.unreadable, 0u);
	EXPECT_EQ(run.backwards, 0u);
	EXPECT_LE(static_cast<int64_t>(run.missing),
		  summary.video.droppedFromRecording + number(cycle, "host-skipped"));
	EXPECT_LE(static_cast<int64_t>(run.repeats), number(cycle, "host-lagged"));

	// The sound: the test source's tone, at 48000 Hz 16-bit stereo.
	qxe2e::WavAudio audio;
	ASSERT_TRUE(qxe2e::readWav((recordDir / (room + ".wav")).string(), audio, error)) << error;
	EXPECT_EQ(audio.sampleRate, 48000u);
	EXPECT_EQ(audio.channels, 2u);
	EXPECT_EQ(audio.bitsPerSample, 16u);
	EXPECT_EQ(static_cast<int64_t>(audio.frames()), summary.audio.recorded * 1024);
	EXPECT_NEAR(qxe2e::dominantFrequency(audio.channel(0), 48000), c.toneHz, 1.0);
	EXPECT_NEAR(qxe2e::dominantFrequency(audio.channel(1), 48000), c.toneHz, 1.0);

	uint32_t pngWidth = 0;
	uint32_t pngHeight = 0;
	ASSERT_TRUE(qxe2e::readPngSize((recordDir / (room + ".png")).string(), pngWidth, pngHeight));
	EXPECT_EQ(pngWidth, 320u);
	EXPECT_EQ(pngHeight, 240u);

	// The room's own log, in the host's working directory, keeps the key's secret out too.
	for (const auto &entry : fs::directory_iterator(dir.path())) {
		if (entry.is_regular_file()) {
			EXPECT_EQ(fileText(entry.path()).find(kKeySecret), std::string::npos) << entry.path();
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Formats, HostRecordingTest,
			 testing::Values(RecordingCase{"i420", "I420", 440.0}, RecordingCase{"nv12", "NV12", 1000.0}),
			 [](const testing::TestParamInfo<RecordingCase> &param) {
				 return std::string(param.param.name);
			 });

// How many times `line` is a whole line of `text`.
std::size_t wholeLines(const std::string &text, const std::string &line)
{
	std::size_t count = 0;
	std::istringstream lines(text);
	std::string each;
	while (std::getline(lines, each)) {
		if (each == line) {
			++count;
		}
	}
	return count;
}

TEST_F(HostE2eTest, EachLoopbackFailureEndsWithStatus4AndItsWarningInTheHostLog)
{
	const struct {
		const char *loopback;
		const char *stepTimeoutMs; // empty: the default
		// The module's WARNING line, as -v echoes libobs's log ("<level>: <text>").
		const char *warning;
	} cases[] = {
	    {"login=fail", "", "200: rtc-output login failed: the service refused the login"},
	    {"create-room=fail:-7:quota exceeded", "",
	     "200: rtc-output room creation failed: the service refused the room (code -7: quota exceeded)"},
	    {"join=fail", "", "200: rtc-output join failed: the room refused the join"},
	    {"join=hang", "500", "200: rtc-output join failed: no answer to the join within 500 ms"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.loopback);
		const Environment timeout =
		    *c.stepTimeoutMs != '\0' ? Environment{{"QX_RTC_STEP_TIMEOUT_MS", c.stepTimeoutMs}} : Environment{};
		// Publishing fails for good with status 4, so the host stops long before this.
		EXPECT_EQ(runHost({"--duration", "600", "-v"}, c.loopback, timeout), 1) << diagnostics();
		const auto statuses = linesOf("status=");
		ASSERT_EQ(statuses.size(), 1u) << diagnostics();
		EXPECT_EQ(statuses[0].at("status"), "4");
		EXPECT_EQ(statuses[0].at("liveid"), kLiveId);
		const auto cycles = linesOf("cycle 1/1 result=");
		ASSERT_EQ(cycles.size(), 1u) << diagnostics();
		EXPECT_EQ(cycles[0].at("reason"), "status-4");
		EXPECT_NE(host->standardOutput().find("result=failed"), std::string::npos);
		EXPECT_EQ(wholeLines(host->standardError(), c.warning), 1u) << diagnostics();
	}
}

// The loopback's settings cannot fail only the first creation, so every cycle's fails here;
// that a failed start is followed by one that publishes is the module tests' to show
// (ModuleStatus.ARefusedRoomFailsThatStartAndTheNextStartOfTheOutputPublishes).
TEST_F(HostE2eTest, EachCycleAfterARefusedRoomStartsAgainAndEndsWithItsOwnStatus4)
{
	EXPECT_EQ(runHost({"--cycles", "2", "--duration", "600", "-v"}, "create-room=fail:-7:quota exceeded"), 1)
	    << diagnostics();
	const auto statuses = linesOf("status=");
	ASSERT_EQ(statuses.size(), 2u) << diagnostics();
	for (int cycle = 1; cycle <= 2; ++cycle) {
		SCOPED_TRACE(cycle);
		EXPECT_EQ(statuses[static_cast<std::size_t>(cycle - 1)].at("status"), "4");
		const auto lines = linesOf("cycle " + std::to_string(cycle) + "/2 result=");
		ASSERT_EQ(lines.size(), 1u) << diagnostics();
		EXPECT_EQ(lines[0].at("reason"), "status-4");
	}
	EXPECT_EQ(wholeLines(host->standardError(), "200: rtc-output room creation failed: the service refused the "
						    "room (code -7: quota exceeded)"),
		  2u)
	    << diagnostics();
}

TEST_F(HostE2eTest, StopWhileTheJoinIsUnansweredEndsCleanly)
{
	EXPECT_EQ(runHost({"--duration", "1"}, "join=hang"), 1) << diagnostics();
	EXPECT_TRUE(host->outputLines("status=").empty()) << diagnostics();
	const auto cycles = linesOf("cycle 1/1 result=");
	ASSERT_EQ(cycles.size(), 1u) << diagnostics();
	EXPECT_EQ(cycles[0].at("reason"), "no-status-2");
}

TEST_F(HostE2eTest, RestartsPublishIntoANewRoomEachCycle)
{
	EXPECT_EQ(runHost({"--cycles", "3", "--duration", "1", "-v"}), 0) << diagnostics();
	// Between cycles the host waits for the room's answer to the stop, through the loopback.
	EXPECT_EQ(host->standardOutput().find("cannot wait"), std::string::npos);
	const auto statuses = linesOf("status=");
	ASSERT_EQ(statuses.size(), 3u) << diagnostics();
	std::set<std::string> rooms;
	for (const auto &status : statuses) {
		EXPECT_EQ(status.at("status"), "2");
		EXPECT_EQ(status.at("liveid"), kLiveId);
		rooms.insert(status.at("conferenceid"));
		EXPECT_EQ(wholeLines(host->standardError(),
				     "300: rtc-output publishing in room " + status.at("conferenceid")),
			  1u);
	}
	EXPECT_EQ(rooms.size(), 3u);
	EXPECT_EQ(host->standardError().find("200: rtc-output "), std::string::npos) << diagnostics();
	for (int cycle = 1; cycle <= 3; ++cycle) {
		SCOPED_TRACE(cycle);
		const auto lines = linesOf("cycle " + std::to_string(cycle) + "/3 result=");
		ASSERT_EQ(lines.size(), 1u) << diagnostics();
		EXPECT_EQ(lines[0].at("result"), "ok");
		EXPECT_GT(number(lines[0], "video"), 0);
		EXPECT_GT(number(lines[0], "audio"), 0);
		// Each cycle counts the frames libobs handed the output in that cycle, at least
		// those the room took.
		EXPECT_GE(number(lines[0], "host-frames"), number(lines[0], "video")) << diagnostics();
	}
}

// A stop asked for by a signal ends the run as its duration would, with the usual lines:
// Ctrl-C in a terminal reaches every process of the host's group, a service manager's
// SIGTERM the host alone.
TEST_F(HostE2eTest, InterruptStopsCleanlyAfterPublishing)
{
	const struct {
		const char *name;
		int signal;
		bool toGroup;
	} cases[] = {
	    {"Ctrl-C in a terminal", SIGINT, true},
	    {"SIGTERM", SIGTERM, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The host's own Xvfb, whatever display the test runs under.
		const Environment noDisplay = {{"DISPLAY", ""}};
		host = std::make_unique<HostProcess>(
		    QX_E2E_HOST, std::vector<std::string>{"--size", "320x240", "--key", kKey, "--duration", "0"},
		    dir.path().string(), noDisplay, HostProcess::Group::kOwn);
		ASSERT_TRUE(host->waitForOutput("status=2")) << diagnostics();
		ASSERT_TRUE(host->waitForOutput("progress t=")) << diagnostics();
		if (c.toGroup) {
			host->sendSignalToGroup(c.signal);
		} else {
			host->sendSignal(c.signal);
		}
		EXPECT_EQ(host->wait(), 0) << diagnostics();
		EXPECT_NE(host->standardOutput().find("stopped on request"), std::string::npos) << diagnostics();
		const auto cycles = linesOf("cycle 1/1 result=");
		ASSERT_EQ(cycles.size(), 1u) << diagnostics();
		EXPECT_EQ(cycles[0].at("result"), "ok");
		EXPECT_GT(number(cycles[0], "video"), 0);
		EXPECT_GT(number(cycles[0], "host-frames"), 0);
		EXPECT_EQ(host->outputLines("result=ok").size(), 1u) << diagnostics();
	}
}

// `qx-rtc-host | head -n 1`: once the reader has gone, the host's output fails, and the run
// still ends as it would have, with its exit status.
TEST_F(HostE2eTest, AReaderThatGoesAwayDoesNotEndTheRun)
{
	host = std::make_unique<HostProcess>(
	    "/bin/bash",
	    std::vector<std::string>{"-c", R"("$0" "$@" | head -n 1; echo "host-exit=${PIPESTATUS[0]}" >&2)",
				     QX_E2E_HOST, "--size", "320x240", "--key", kKey, "--duration", "1"},
	    dir.path().string());
	EXPECT_EQ(host->wait(), 0) << diagnostics();
	EXPECT_EQ(host->outputLines("").size(), 1u) << diagnostics();
	EXPECT_NE(host->standardError().find("host-exit=0\n"), std::string::npos) << diagnostics();
}

TEST_F(HostE2eTest, LibobsFindsTheInstalledModule)
{
	const fs::path prefix = dir.path() / "prefix";
	// cmake is no program of ours: no sanitizer runtime preloaded into it.
	HostProcess install(QX_E2E_CMAKE, {"--install", QX_E2E_BUILD_DIR, "--prefix", prefix.string()},
			    dir.path().string(), {{"LD_PRELOAD", ""}});
	ASSERT_EQ(install.wait(), 0) << install.standardOutput() << install.standardError();

	EXPECT_EQ(runHost({"--plugin-search-path", prefix.string(), "--duration", "1"}), 0) << diagnostics();
	const auto modules = host->outputLines("module: ");
	ASSERT_EQ(modules.size(), 1u) << diagnostics();
	EXPECT_EQ(modules[0].rfind("module: " + prefix.string() + "/", 0), 0u) << modules[0];
	EXPECT_EQ(linesOf("status=").at(0).at("status"), "2");
}

TEST_F(HostE2eTest, PublishesAMediaFileThroughObsMediaSource)
{
	ASSERT_TRUE(fs::exists(fs::path(QX_E2E_OBS_PLUGIN_DIR) / "obs-ffmpeg.so"))
	    << "OBS's media source is missing: scripts/setup.sh installs Debian's obs-studio";
	// The film: a recording of the test scene, played back and recorded again.
	const fs::path first = dir.path() / "first";
	ASSERT_EQ(runHost({"--duration", "2", "--record", first.string()}), 0) << diagnostics();
	const std::string room = linesOf("status=").at(0).at("conferenceid");
	const fs::path film = first / (room + ".y4m");
	const fs::path second = dir.path() / "second";
	ASSERT_EQ(runHost({"--media", film.string(), "--duration", "2", "--record", second.string()}), 0)
	    << diagnostics();
	const std::string replayed = linesOf("status=").at(0).at("conferenceid");

	qxe2e::Y4mReader video((second / (replayed + ".y4m")).string());
	ASSERT_TRUE(video.ok()) << video.error();
	const qxhost::FrameCounterPattern pattern(320, 240);
	qxe2e::Y4mFrame frame;
	size_t readable = 0;
	while (video.next(frame)) {
		if (pattern.decode(frame.y.data(), 320)) {
			++readable;
		}
	}
	EXPECT_GT(readable, 0u);
}

TEST_F(HostE2eTest, CommandLineMistakesAreUsageErrors)
{
	EXPECT_EQ(runHost({"--size", "3x3"}), 2);
	EXPECT_NE(host->standardError().find("--size"), std::string::npos);
	EXPECT_EQ(runHost({"--help"}), 0);
	EXPECT_NE(host->standardOutput().find("Usage:"), std::string::npos);
}

} // namespace
