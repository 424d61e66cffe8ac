// The host's test source inside a real libobs: what a raw output receives from it can be
// read back exactly, whatever the video format and audio mix rate.

#include "counter_run.h"
#include "frame_counter_pattern.h"
#include "host_options.h"
#include "host_process.h"
#include "host_scene.h"
#include "raw_output_type.h"
#include "test_source.h"
#include "tone_analysis.h"

#include "headless/obs_host.h"

#include <gtest/gtest.h>
#include <obs-module.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr const char *kCaptureOutputId = "qx_e2e_capture_output";

// What a raw output took from the host. Filled on libobs's media threads.
struct Capture {
	std::mutex mutex;
	std::condition_variable changed;
	std::optional<qxhost::FrameCounterPattern> pattern;
	std::vector<std::optional<uint32_t>> counters;
	std::vector<uint64_t> videoTimestamps;
	std::vector<float> leftChannel;
	std::vector<uint64_t> audioTimestamps;
	std::vector<uint32_t> audioBlockFrames;
};

// A raw output that keeps in `capture` what it is given: decoded counters, timestamps and
// the left channel of 48000 Hz 16-bit stereo audio.
void registerCaptureOutput(Capture &capture)
{
	qxhost::registerRawOutputType(
	    kCaptureOutputId, &capture,
	    [](void *data, video_data *frame) {
		    Capture &taken =
			*static_cast<Capture *>(obs_output_get_type_data(static_cast<obs_output_t *>(data)));
		    std::lock_guard lock(taken.mutex);
		    taken.counters.push_back(taken.pattern->decode(frame->data[0], frame->linesize[0]));
		    taken.videoTimestamps.push_back(frame->timestamp);
		    taken.changed.notify_all();
	    },
	    [](void *data, audio_data *frames) {
		    Capture &taken =
			*static_cast<Capture *>(obs_output_get_type_data(static_cast<obs_output_t *>(data)));
		    std::lock_guard lock(taken.mutex);
		    const auto *samples = reinterpret_cast<const int16_t *>(frames->data[0]);
		    for (uint32_t i = 0; i < frames->frames; ++i) {
			    taken.leftChannel.push_back(static_cast<float>(samples[2 * i]) / 32768.0f);
		    }
		    taken.audioTimestamps.push_back(frames->timestamp);
		    taken.audioBlockFrames.push_back(frames->frames);
		    taken.changed.notify_all();
	    });
}

struct SourceCase {
	const char *name;
	video_format format;
	uint32_t width;
	uint32_t height;
	uint32_t audioRate;
	double toneHz;
};

class TestSourceInHostTest : public testing::TestWithParam<SourceCase> {};

TEST_P(TestSourceInHostTest, RawOutputReadsEveryFrameAndTheTone)
{
	const SourceCase &c = GetParam();
	qxheadless::HostOptions hostOptions;
	hostOptions.video.width = c.width;
	hostOptions.video.height = c.height;
	hostOptions.video.format = c.format;
	hostOptions.audio.sampleRate = c.audioRate;
	qxheadless::ObsHost host(hostOptions);
	Capture capture;
	capture.pattern.emplace(c.width, c.height);
	qxhost::registerTestSource();
	registerCaptureOutput(capture);

	qxhost::HostOptions options;
	options.toneHz = c.toneHz;
	const qxhost::HostScene scene(options);
	ASSERT_EQ(scene.error(), "");

	obs_output_t *output = obs_output_create(kCaptureOutputId, "capture", nullptr, nullptr);
	ASSERT_NE(output, nullptr);
	const uint32_t laggedBefore = obs_get_lagged_frames();
	ASSERT_TRUE(obs_output_start(output));

	// Three seconds of video and two of audio; the bound only guards against a hang.
	{
		std::unique_lock lock(capture.mutex);
		ASSERT_TRUE(capture.changed.wait_for(lock, qxe2e::kHangGuard, [&] {
			return capture.counters.size() >= 90 && capture.leftChannel.size() >= 96000;
		}));
	}
	obs_output_stop(output);
	const uint32_t lagged = obs_get_lagged_frames() - laggedBefore;

	// Released before the output: libobs's stop thread waits for the audio callback, which
	// waits for this lock.
	{
		std::lock_guard lock(capture.mutex);
		const qxe2e::CounterRun run = qxe2e::analyzeCounterRun(capture.counters);
		EXPECT_EQ(run.unreadable, 0u);
		EXPECT_EQ(run.backwards, 0u);
		EXPECT_EQ(run.gaps, 0u);
		// A frame the graphics thread rendered late is sent again, with the same picture.
		EXPECT_LE(run.repeats, lagged);

		for (size_t i = 1; i < capture.videoTimestamps.size(); ++i) {
			ASSERT_EQ(capture.videoTimestamps[i] - capture.videoTimestamps[i - 1], 33333333u)
			    << "frame " << i;
		}
		for (size_t i = 1; i < capture.audioTimestamps.size(); ++i) {
			ASSERT_GT(capture.audioTimestamps[i], capture.audioTimestamps[i - 1]) << "block " << i;
		}
		for (uint32_t frames : capture.audioBlockFrames) {
			ASSERT_EQ(frames, 1024u);
		}
		EXPECT_NEAR(qxe2e::dominantFrequency(capture.leftChannel, 48000), c.toneHz, 1.0);
		EXPECT_GT(qxe2e::rootMeanSquare(capture.leftChannel), 0.2);
	}
	obs_output_release(output);
}

INSTANTIATE_TEST_SUITE_P(Formats, TestSourceInHostTest,
			 testing::Values(SourceCase{"i420", VIDEO_FORMAT_I420, 320, 240, 48000, 440.0},
					 SourceCase{"nv12", VIDEO_FORMAT_NV12, 640, 360, 48000, 1000.0},
					 SourceCase{"nv12_mix44100", VIDEO_FORMAT_NV12, 320, 180, 44100, 440.0}),
			 [](const testing::TestParamInfo<SourceCase> &param) { return std::string(param.param.name); });

} // namespace
