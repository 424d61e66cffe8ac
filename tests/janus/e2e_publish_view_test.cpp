// What a viewer receives through Janus: every frame counter in order (gaps only where a
// drop was counted), the tone, timestamps from the media clock, for each host format and
// video codec, and for a viewer that joins late.

#include <chrono>
#include <thread>

#include "counter_run.h"
#include "e2e_fixture.h"
#include "frame_counter_pattern.h"
#include "room_summary.h"
#include "tone_analysis.h"
#include "wav_reader.h"
#include "y4m_reader.h"

namespace qxjanuse2e {
namespace {

// One frame interval at the host's 30 fps.
constexpr double kFrameIntervalNs = 1e9 / 30;
// How soon a late viewer's first frame comes after it subscribes: well within the library's
// key frame period (2 s) plus the connection's set-up when Janus's key frame request works.
// Instrumented, the whole chain runs several times slower on a loaded machine.
#ifdef QX_JANUS_E2E_SANITIZED
constexpr int64_t kFirstFrameBoundMs = 6000;
#else
constexpr int64_t kFirstFrameBoundMs = 2000;
#endif

class JanusViewTest : public JanusE2eTest {
protected:
	// Reads the viewer's recording of `room` back and checks it against what the host says
	// of its cycle (`cycle`: its frames lagged and skipped, the library's drops).
	void checkRecording(const std::string &room, const Fields &cycle, double toneHz,
			    const qxe2e::HostProcess &viewer)
	{
		SCOPED_TRACE(diagnostics(viewer));
		const std::string base = recordDir() + "/" + room;
		qxe2e::RoomSummary summary;
		std::string error;
		ASSERT_TRUE(qxe2e::readRoomSummary(base + ".json", summary, error)) << error;
		EXPECT_EQ(summary.room, room);
		EXPECT_EQ(summary.video.accepted, summary.video.recorded + summary.video.droppedFromRecording);
		EXPECT_EQ(summary.audio.accepted, summary.audio.recorded + summary.audio.droppedFromRecording);

		qxe2e::Y4mReader video(base + ".y4m");
		ASSERT_TRUE(video.ok()) << video.error();
		ASSERT_EQ(video.header().width, kWidth);
		ASSERT_EQ(video.header().height, kHeight);
		const qxhost::FrameCounterPattern pattern(kWidth, kHeight);
		std::vector<std::optional<uint32_t>> counters;
		qxe2e::Y4mFrame frame;
		while (video.next(frame)) {
			counters.push_back(pattern.decode(frame.y.data(), kWidth));
		}
		EXPECT_TRUE(video.ok()) << video.error();
		EXPECT_EQ(static_cast<int64_t>(counters.size()), summary.video.recorded);
		// On a loaded machine the library's encoder falls behind and drops frames (counted
		// below); enough arrive to see their order.
		ASSERT_GE(counters.size(), 10u);
		const qxe2e::CounterRun run = expectOnlyCountedGaps(counters, cycle, summary);
		EXPECT_LE(static_cast<int64_t>(run.repeats), number(cycle, "host-lagged"));

		// The video's timestamps come from the media clock: the span between the first and
		// the last frame is what the counters between them took at 30 fps, give or take the
		// jitter buffer's smoothing of the arrival times on a loaded machine.
		ASSERT_TRUE(run.first && run.last);
		const double counterSpanNs = (*run.last - *run.first) * kFrameIntervalNs;
		EXPECT_EQ(summary.video.firstTimestamp, 0u);
		EXPECT_NEAR(static_cast<double>(summary.video.lastTimestamp), counterSpanNs, 0.25 * counterSpanNs);

		qxe2e::WavAudio audio;
		ASSERT_TRUE(qxe2e::readWav(base + ".wav", audio, error)) << error;
		EXPECT_EQ(audio.sampleRate, 48000u);
		EXPECT_EQ(audio.channels, 2u);
		EXPECT_NEAR(qxe2e::dominantFrequency(audio.channel(0), 48000), toneHz, 2.0);
		EXPECT_NEAR(qxe2e::dominantFrequency(audio.channel(1), 48000), toneHz, 2.0);
		const double audioSeconds = static_cast<double>(audio.frames()) / 48000;
		EXPECT_NEAR(static_cast<double>(summary.audio.lastTimestamp) / 1e9, audioSeconds, 0.25 * audioSeconds);

		uint32_t pngWidth = 0;
		uint32_t pngHeight = 0;
		ASSERT_TRUE(qxe2e::readPngSize(base + ".png", pngWidth, pngHeight));
		EXPECT_EQ(pngWidth, kWidth);
		EXPECT_EQ(pngHeight, kHeight);
	}

	// The host's checks of a run that published once: status 2 in the room of its live id,
	// on the Janus library, and the cycle's line.
	static Fields checkHost(const qxe2e::HostProcess &host, const std::string &liveId)
	{
		const std::vector<std::string> libraries = host.outputLines("client-library: ");
		EXPECT_EQ(libraries, std::vector<std::string>{std::string("client-library: ") + QX_JANUS_E2E_LIBRARY});
		const std::vector<std::string> statuses = host.outputLines("status=");
		EXPECT_EQ(statuses.size(), 1u) << diagnostics(host);
		const Fields status = statuses.empty() ? Fields{} : fields(statuses.front());
		EXPECT_EQ(status.count("status") ? status.at("status") : "", "2");
		EXPECT_EQ(status.count("conferenceid") ? status.at("conferenceid") : "", liveId);
		const Fields cycle = firstLine(host, "cycle 1/1 result=");
		EXPECT_EQ(cycle.count("result") ? cycle.at("result") : "", "ok") << diagnostics(host);
		EXPECT_GE(number(cycle, "library-video-dropped"), 0) << "the host cannot read the library's drops";
		return cycle;
	}
};

struct ViewCase {
	const char *name;
	const char *format;
	double toneHz;
};

class JanusFormatTest : public JanusViewTest, public testing::WithParamInterface<ViewCase> {};

// The codec is the sandbox's (QX_JANUS_VIDEO_CODEC, set per CTest entry).
TEST_P(JanusFormatTest, ViewerRecordsEveryFrameAndTheTone)
{
	const ViewCase &c = GetParam();
	const std::string liveId = std::string("e2e-") + c.name;
	const auto viewer = startViewer(liveId);
	const auto host =
	    startHost(liveId, {"--format", c.format, "--tone", std::to_string(c.toneHz), "--duration", "6"});
	ASSERT_EQ(host->wait(), 0) << diagnostics(*host);
	ASSERT_EQ(viewer->wait(), 0) << diagnostics(*viewer);
	const Fields cycle = checkHost(*host, liveId);
	EXPECT_EQ(firstLine(*viewer, "end reason=").at("reason"), "publisher-left") << diagnostics(*viewer);
	EXPECT_EQ(number(firstLine(*viewer, "first-frame "), "width"), kWidth);
	checkRecording(liveId, cycle, c.toneHz, *viewer);
}

INSTANTIATE_TEST_SUITE_P(Hosts, JanusFormatTest,
			 testing::Values(ViewCase{"i420", "I420", 440.0}, ViewCase{"nv12", "NV12", 1000.0}),
			 [](const testing::TestParamInfo<ViewCase> &param) { return std::string(param.param.name); });

TEST_F(JanusViewTest, ALateViewerGetsAFrameSoonAfterJoining)
{
	const std::string liveId = "e2e-late";
	const auto host = startHost(liveId, {"--duration", "8"});
	ASSERT_TRUE(host->waitForOutput("status=2")) << diagnostics(*host);
	// The viewer joins a room whose publisher has been sending for a while.
	std::this_thread::sleep_for(std::chrono::seconds(3));
	const auto viewer = startViewer(liveId);
	ASSERT_TRUE(viewer->waitForOutput("first-frame ")) << diagnostics(*viewer);
	ASSERT_EQ(host->wait(), 0) << diagnostics(*host);
	ASSERT_EQ(viewer->wait(), 0) << diagnostics(*viewer);
	// Janus asks the publisher for a key frame when a subscriber starts, so the first frame
	// does not wait for the next periodic one.
	EXPECT_LE(number(firstLine(*viewer, "first-frame "), "after-subscribing-ms"), kFirstFrameBoundMs)
	    << diagnostics(*viewer);
	checkRecording(liveId, checkHost(*host, liveId), 440.0, *viewer);
}

} // namespace
} // namespace qxjanuse2e
