// Real frames of a running libobs on their way through the output into the loopback room:
// the records' formats, planes, sizes and timestamps, per host video format; what a stop
// ends, and a restart while the host keeps mixing.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <obs.h>

#include "headless/temp_dir.h"
#include "module_host.h"
#include "output_probe.h"
#include "qxrtc/media_frames.h"
#include "qxrtc_loopback/loopback_control.h"
#include "test_types.h"
#include "y4m_reader.h"

namespace {

using namespace qxmoduletest;

constexpr int64_t kRecordsToWatch = 4;
constexpr std::size_t kHostFramesBound = 1000;
constexpr std::size_t kFramesToWatch = 6;

// The colour source on the host's channel 0 for as long as the object lives.
class ColorScene {
public:
	ColorScene() : source(obs_source_create(kColorSourceId, "module test colour", nullptr, nullptr))
	{
		obs_set_output_source(0, source);
	}
	~ColorScene()
	{
		obs_set_output_source(0, nullptr);
		obs_source_release(source);
	}
	ColorScene(const ColorScene &) = delete;
	ColorScene &operator=(const ColorScene &) = delete;

private:
	obs_source_t *source;
};

// A raw output beside the one under test, started for the object's life: it sees what the
// host hands an output like ours.
class RawProbe {
public:
	RawProbe() : output(obs_output_create(kRawProbeOutputId, "raw probe", nullptr, nullptr))
	{
		clearRawProbe();
		started = obs_output_start(output);
	}
	~RawProbe()
	{
		obs_output_stop(output);
		obs_output_release(output);
	}
	RawProbe(const RawProbe &) = delete;
	RawProbe &operator=(const RawProbe &) = delete;

	bool started = false;

private:
	obs_output_t *output;
};

class ModuleMedia : public ::testing::Test {
protected:
	void SetUp() override
	{
		moduleHost();
		qxrtc_loopback::reset();
	}
	void TearDown() override { useAudio(qxheadless::AudioSettings{}); }

	static qxheadless::VideoSettings video(video_format format)
	{
		qxheadless::VideoSettings settings;
		settings.width = 320;
		settings.height = 180;
		settings.format = format;
		return settings;
	}

	// Starts `output`, waits for publishing and until the room has taken a few records of
	// audio (and of video, when `withVideo`), watching the host's frames go by, then stops.
	static void publishAWhile(TestOutput &output, const HostFrames &frames, std::size_t statusesBefore = 0,
				  bool withVideo = true)
	{
		ASSERT_TRUE(output.start());
		ASSERT_TRUE(output.waitForStatuses(statusesBefore + 1));
		ASSERT_EQ(output.statuses().back().status, qx_push_status::kPublishing);
		const std::string room = qxrtc_loopback::roomIds().back();
		const auto enough = [&] {
			const qxrtc_loopback::MediaStats stats = qxrtc_loopback::mediaStats(room);
			return stats.audio.accepted >= kRecordsToWatch &&
			       (!withVideo || stats.video.accepted >= kRecordsToWatch);
		};
		// A hang guard counted in host frames: the host's audio starts with a delay of its own.
		for (std::size_t watched = 0; !enough(); ++watched) {
			ASSERT_LT(watched, kHostFramesBound);
			ASSERT_TRUE(frames.waitForMore(1));
		}
		output.stop();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	}
};

TEST_F(ModuleMedia, ForwardsI420AndNV12FramesWithTheHostsPlanes)
{
	struct Case {
		video_format host;
		int32_t recordFormat;
	};
	for (const Case row :
	     {Case{VIDEO_FORMAT_I420, qxrtc::kVideoFormatI420}, Case{VIDEO_FORMAT_NV12, qxrtc::kVideoFormatNV12}}) {
		SCOPED_TRACE(get_video_format_name(row.host));
		useVideo(video(row.host));
		qxrtc_loopback::reset();
		qxheadless::TempDir recording("qx-module-media");
		ASSERT_TRUE(qxrtc_loopback::startRecording(recording.path().string()));
		{
			ColorScene scene;
			HostFrames frames;
			TestOutput output;
			publishAWhile(output, frames);
		}
		qxrtc_loopback::flushRecording();
		const std::string room = qxrtc_loopback::roomIds().at(0);
		const qxrtc_loopback::MediaStats stats = qxrtc_loopback::mediaStats(room);
		qxrtc_loopback::stopRecording();

		EXPECT_GT(stats.video.accepted, 0);
		EXPECT_EQ(stats.video.rejected, 0);
		EXPECT_EQ(stats.videoFormats, (std::vector<int32_t>{row.recordFormat}));
		EXPECT_EQ(stats.videoSizes, (std::vector<std::pair<int32_t, int32_t>>{{320, 180}}));

		qxe2e::Y4mReader reader((recording.path() / (room + ".y4m")).string());
		ASSERT_TRUE(reader.ok()) << reader.error();
		qxe2e::Y4mFrame frame;
		qxe2e::Y4mFrame last;
		while (reader.next(frame)) {
			last = frame;
		}
		ASSERT_FALSE(last.y.empty());
		const std::size_t center = last.y.size() / 2 + 160;
		const std::size_t chromaCenter = last.u.size() / 2 + 80;
		EXPECT_NEAR(last.y.at(center), kColorY, 2);
		EXPECT_NEAR(last.u.at(chromaCenter), kColorU, 2);
		EXPECT_NEAR(last.v.at(chromaCenter), kColorV, 2);
	}
}

TEST_F(ModuleMedia, OtherHostFormatsGiveAudioOnly)
{
	for (const video_format format : {VIDEO_FORMAT_BGRA, VIDEO_FORMAT_BGRX, VIDEO_FORMAT_RGBA, VIDEO_FORMAT_I444}) {
		SCOPED_TRACE(get_video_format_name(format));
		useVideo(video(format));
		qxrtc_loopback::reset();
		{
			HostFrames frames;
			TestOutput output;
			publishAWhile(output, frames, 0, false);
		}
		const qxrtc_loopback::MediaStats stats = qxrtc_loopback::totalMediaStats();
		EXPECT_EQ(stats.video.accepted + stats.video.rejected, 0);
		EXPECT_GT(stats.audio.accepted, 0);
		EXPECT_EQ(stats.audio.rejected, 0);
	}
}

TEST_F(ModuleMedia, PassesTheHostsTimestampsUnchanged)
{
	useVideo(video(VIDEO_FORMAT_I420));
	HostFrames frames;
	{
		RawProbe probe;
		ASSERT_TRUE(probe.started);
		TestOutput output;
		publishAWhile(output, frames);
	}
	const qxrtc_loopback::MediaStats stats = qxrtc_loopback::totalMediaStats();
	const RawProbeRecord host = rawProbeRecord();
	EXPECT_TRUE(host.videoTimestamps.count(stats.video.firstTimestamp)) << stats.video.firstTimestamp;
	EXPECT_TRUE(host.videoTimestamps.count(stats.video.lastTimestamp)) << stats.video.lastTimestamp;
	EXPECT_EQ((stats.video.lastTimestamp - stats.video.firstTimestamp) % 33333333u, 0u);

	// libobs lines each output's audio up with that output's own first video frame, so
	// another output's audio timestamps differ from ours by an offset. What stays: they are
	// nanoseconds, whole blocks of 1024 frames at 48000 Hz apart.
	const double blockNs = 1024.0 * 1e9 / 48000.0;
	const double span = static_cast<double>(stats.audio.lastTimestamp - stats.audio.firstTimestamp);
	const double blocks = std::round(span / blockNs);
	EXPECT_GT(blocks, 0.0);
	EXPECT_NEAR(span, blocks * blockNs, blocks);
}

TEST_F(ModuleMedia, SendsFixedAudioRecordsAlsoWhenTheHostResamplesFrom44100)
{
	useVideo(video(VIDEO_FORMAT_I420));
	qxheadless::AudioSettings audio;
	audio.sampleRate = 44100;
	useAudio(audio);
	HostFrames frames;
	{
		RawProbe probe;
		ASSERT_TRUE(probe.started);
		TestOutput output;
		publishAWhile(output, frames);
	}

	// What the host gives an output converting to 48000 Hz: 1024 frames in every call.
	const RawProbeRecord host = rawProbeRecord();
	EXPECT_GT(host.audioCalls, 0);
	EXPECT_EQ(host.audioFramesPerCall, (std::set<uint32_t>{1024}));
	const qxrtc_loopback::MediaStats stats = qxrtc_loopback::totalMediaStats();
	EXPECT_GT(stats.audio.accepted, 0);
	EXPECT_EQ(stats.audio.rejected, 0);
	EXPECT_EQ(stats.audioFormats, (std::vector<std::pair<int32_t, int32_t>>{{48000, 2}}));
}

TEST_F(ModuleMedia, ForwardsNothingOnceTheHostHasStoppedTheOutput)
{
	useVideo(video(VIDEO_FORMAT_I420));
	HostFrames frames;
	TestOutput output;
	publishAWhile(output, frames);
	const qxrtc_loopback::MediaStats stopped = qxrtc_loopback::totalMediaStats();
	ASSERT_TRUE(frames.waitForMore(kFramesToWatch));
	const qxrtc_loopback::MediaStats later = qxrtc_loopback::totalMediaStats();
	EXPECT_EQ(later.video.accepted, stopped.video.accepted);
	EXPECT_EQ(later.audio.accepted, stopped.audio.accepted);
}

TEST_F(ModuleMedia, StartsAgainIntoANewRoomWhileTheHostKeepsMixing)
{
	useVideo(video(VIDEO_FORMAT_NV12));
	HostFrames frames;
	TestOutput output;
	publishAWhile(output, frames);
	publishAWhile(output, frames, 1);

	const auto rooms = qxrtc_loopback::roomIds();
	ASSERT_EQ(rooms.size(), 2u);
	for (const std::string &room : rooms) {
		SCOPED_TRACE(room);
		const qxrtc_loopback::MediaStats stats = qxrtc_loopback::mediaStats(room);
		EXPECT_GT(stats.video.accepted, 0);
		EXPECT_GT(stats.audio.accepted, 0);
		EXPECT_EQ(stats.video.rejected + stats.audio.rejected, 0);
	}
	EXPECT_EQ(output.statuses().back().conferenceId, rooms[1]);
}

} // namespace
