/*
 * Provides a libobs source that draws a frame counter and plays a sine tone, both generated here.
 * libobs calls tick and then render on its graphics thread, and they share the counter without a
 * lock. The first tick starts an audio thread that pushes blocks of samples until the destructor
 * stops and joins it. The frequency is atomic because settings updates and the audio thread both
 * use it, while the mutex and condition variable serve the stop request.
 */
#include "test_source.h"

#include "frame_counter_pattern.h"

#include <obs-module.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

namespace qxhost {
namespace {

constexpr uint32_t kToneRate = 48000;
// 48000 / 100 = 480 frames, which is 10 ms of sound.
constexpr uint32_t kToneBlockFrames = kToneRate / 100;
constexpr double kToneAmplitude = 0.5;
constexpr uint64_t kNanosPerSecond = 1000000000;
// Further behind the clock than this (a stalled machine) the tone starts afresh from now
// instead of catching up in a burst.
constexpr uint64_t kMaxLagNs = 200000000;

// The canvas's base size: the test source always fills the whole canvas.
FrameCounterPattern canvasPattern()
{
	// Stays zeroed when libobs has no video set up, which gives a size of 0 by 0. The size is read
	// once, at creation, so a later change of the canvas is not followed.
	obs_video_info info = {};
	obs_get_video_info(&info);
	return FrameCounterPattern(info.base_width, info.base_height);
}

class TestSource {
public:
	TestSource(obs_data_t *settings, obs_source_t *owner) : source(owner), pattern(canvasPattern())
	{
		update(settings);
	}

	~TestSource()
	{
		{
			// Setting the flag under the mutex closes the gap between the audio thread's check and
			// its wait; without it the notification could fall in between and be missed.
			std::lock_guard lock(mutex);
			stopping = true;
		}
		wake.notify_all();
		// The thread uses this object's members, so it must end before they are destroyed. There
		// is no thread to join when no tick ever came or the start failed.
		if (audioThread.joinable()) {
			audioThread.join();
		}
	}

	TestSource(const TestSource &) = delete;
	TestSource &operator=(const TestSource &) = delete;

	// Also called by the constructor. A new frequency takes effect at the next block, because
	// playTone reads it once per block.
	void update(obs_data_t *settings) { toneHz.store(obs_data_get_double(settings, kTestSourceToneSetting)); }

	uint32_t width() const { return pattern.width(); }
	uint32_t height() const { return pattern.height(); }

	// Graphics thread: once per frame, before the frame is rendered. The tone starts with
	// the first frame, once libobs has finished creating the source.
	void tick()
	{
		// Starts from 0, so the first tick makes it 1.
		++counter;
		// A joinable thread means the tone already runs; toneFailed prevents a new attempt and a
		// new warning at every frame.
		if (!audioThread.joinable() && !toneFailed) {
			try {
				audioThread = std::thread([this] { playTone(); });
			} catch (const std::system_error &e) {
				// Nothing may leave a libobs callback: the picture goes on without sound.
				toneFailed = true;
				blog(LOG_WARNING, "[qx-host-test-source] no tone: %s", e.what());
			}
		}
	}

	// Graphics thread.
	void render()
	{
		gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
		gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
		gs_technique_t *technique = gs_effect_get_technique(solid, "Solid");

		FrameCounterPattern::Rects rects;
		const size_t count = pattern.whiteRects(counter, rects);

		gs_technique_begin(technique);
		gs_technique_begin_pass(technique, 0);
		// The whole canvas is painted opaque black first and the white rectangles go on top. With
		// no texture, a sprite takes its size from the width and height passed in.
		gs_effect_set_color(color, 0xFF000000);
		gs_draw_sprite(nullptr, 0, pattern.width(), pattern.height());
		gs_effect_set_color(color, 0xFFFFFFFF);
		for (size_t i = 0; i < count; ++i) {
			// Saving and restoring the matrix makes each offset count from the canvas origin;
			// otherwise the offsets would add up from one rectangle to the next.
			gs_matrix_push();
			gs_matrix_translate3f(static_cast<float>(rects[i].x), static_cast<float>(rects[i].y), 0.0f);
			gs_draw_sprite(nullptr, 0, rects[i].width, rects[i].height);
			gs_matrix_pop();
		}
		gs_technique_end_pass(technique);
		gs_technique_end(technique);
	}

private:
	// Audio thread: one block every 10 ms, each stamped with the system clock time at which
	// its first sample plays, so libobs sees a steady, gapless stream.
	void playTone()
	{
		std::vector<float> block(kToneBlockFrames);
		double phase = 0.0;
		uint64_t start = os_gettime_ns();
		uint64_t framesPlayed = 0;

		std::unique_lock lock(mutex);
		while (!stopping) {
			// Worked out from the total frame count rather than by adding up block lengths, so
			// rounding cannot accumulate. After three blocks, 1440 frames give start + 30000000
			// ns.
			const uint64_t timestamp = start + framesPlayed * kNanosPerSecond / kToneRate;
			const double step = 2.0 * std::numbers::pi * toneHz.load() / kToneRate;
			for (float &sample : block) {
				sample = static_cast<float>(kToneAmplitude * std::sin(phase));
				// The phase carries over between blocks, so the wave has no jump at a block's edge
				// or when the frequency changes. Keeping it within one turn preserves the
				// precision of the sine.
				phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
			}

			obs_source_audio audio = {};
			// Planar audio has one pointer per channel; both point at the same samples, so left
			// and right are equal.
			audio.data[0] = reinterpret_cast<const uint8_t *>(block.data());
			audio.data[1] = reinterpret_cast<const uint8_t *>(block.data());
			audio.frames = kToneBlockFrames;
			audio.speakers = SPEAKERS_STEREO;
			audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
			audio.samples_per_sec = kToneRate;
			audio.timestamp = timestamp;
			// The mutex is not held during the libobs call, so the destructor can set the stop
			// flag meanwhile.
			lock.unlock();
			obs_source_output_audio(source, &audio);
			lock.lock();

			framesPlayed += kToneBlockFrames;
			const uint64_t due = start + framesPlayed * kNanosPerSecond / kToneRate;
			const uint64_t now = os_gettime_ns();
			// With a block due at 50 ms and the clock at 260 ms, the lag of 210 ms exceeds the 200
			// ms limit and the time line restarts at 260 ms. A smaller lag is made up by sending
			// blocks without waiting.
			if (now > due + kMaxLagNs) {
				start = now;
				framesPlayed = 0;
				continue;
			}
			if (due > now) {
				// The predicate makes a stop end the wait at once and sends a spurious wake-up
				// back to waiting.
				wake.wait_for(lock, std::chrono::nanoseconds(due - now), [this] { return stopping; });
			}
		}
	}

	obs_source_t *source;
	const FrameCounterPattern pattern;
	uint32_t counter = 0;
	bool toneFailed = false;
	std::atomic<double> toneHz{440.0};

	std::mutex mutex;
	std::condition_variable wake;
	bool stopping = false;
	std::thread audioThread;
};

} // namespace

void registerTestSource()
{
	obs_source_info info = {};
	info.id = kTestSourceId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	// Custom draw, because render picks the solid effect itself and ignores the effect libobs
	// passes in.
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_CUSTOM_DRAW;
	info.get_name = [](void *) { return "QX host test source"; };
	// libobs holds the returned pointer and passes it to the other callbacks as `data`; the
	// destroy callback is what deletes it.
	info.create = [](obs_data_t *settings, obs_source_t *source) -> void * {
		return new TestSource(settings, source);
	};
	info.destroy = [](void *data) { delete static_cast<TestSource *>(data); };
	info.get_defaults = [](obs_data_t *settings) {
		obs_data_set_default_double(settings, kTestSourceToneSetting, 440.0);
	};
	info.update = [](void *data, obs_data_t *settings) { static_cast<TestSource *>(data)->update(settings); };
	info.get_width = [](void *data) { return static_cast<TestSource *>(data)->width(); };
	info.get_height = [](void *data) { return static_cast<TestSource *>(data)->height(); };
	info.video_tick = [](void *data, float) { static_cast<TestSource *>(data)->tick(); };
	info.video_render = [](void *data, gs_effect_t *) { static_cast<TestSource *>(data)->render(); };
	obs_register_source(&info);
}

} // namespace qxhost
