/*
 * Fills libobs callback tables with small lambdas and registers a service, two input sources and a
 * raw output. The companion source reports through process-wide counters and a condition variable
 * that wakes waiters on each destruction. Raw probe outputs write into one shared record under a
 * mutex, which tests copy or clear, so several probes add to the same sets.
 */
#include "test_types.h"

#include "qxrtc_loopback/loopback_control.h"

#include <condition_variable>
#include <mutex>

#include <obs-module.h>

namespace qxmoduletest {

namespace {

// Null tells "never set" apart from an empty string, which obs_data_get_string alone would not.
// The string belongs to the settings object.
const char *optionalString(obs_data_t *settings, const char *name)
{
	return obs_data_has_user_value(settings, name) ? obs_data_get_string(settings, name) : nullptr;
}

} // namespace

void registerTestService()
{
	obs_service_info info{};
	info.id = kTestServiceId;
	info.get_name = [](void *) { return "QX module test service"; };
	// The service's own settings object, held by libobs for the service's life.
	info.create = [](obs_data_t *settings, obs_service_t *) -> void * { return settings; };
	info.destroy = [](void *) {};
	info.get_url = [](void *data) { return optionalString(static_cast<obs_data_t *>(data), "url"); };
	info.get_key = [](void *data) { return optionalString(static_cast<obs_data_t *>(data), "key"); };
	obs_register_service(&info);
}

namespace {

std::mutex companionMutex;
std::condition_variable companionDestroyed;

void registerCompanion()
{
	obs_source_info info{};
	info.id = kCompanionTypeId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.get_name = [](void *) { return kCompanionDisplayName; };
	info.create = [](obs_data_t *, obs_source_t *) -> void * {
		companionCounts().created.fetch_add(1);
		return &companionCounts();
	};
	info.destroy = [](void *) {
		{
			// Counted under the mutex although the counter is atomic: otherwise the change could
			// fall between a waiter's check and its sleep, and the wake-up would be missed.
			std::lock_guard lock(companionMutex);
			companionCounts().destroyed.fetch_add(1);
		}
		companionDestroyed.notify_all();
	};
	obs_register_source(&info);
}

void registerColorSource()
{
	obs_source_info info{};
	info.id = kColorSourceId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO;
	info.get_name = [](void *) { return "QX module test colour"; };
	info.create = [](obs_data_t *, obs_source_t *source) -> void * { return source; };
	info.destroy = [](void *) {};
	info.get_width = [](void *) {
		obs_video_info video{};
		obs_get_video_info(&video);
		return video.base_width;
	};
	info.get_height = [](void *) {
		obs_video_info video{};
		obs_get_video_info(&video);
		return video.base_height;
	};
	info.video_render = [](void *, gs_effect_t *) {
		obs_video_info video{};
		obs_get_video_info(&video);
		gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
		gs_technique_t *technique = gs_effect_get_technique(solid, "Solid");
		vec4 color;
		vec4_from_rgba(&color, 0xFF3264C8u); // A B G R: 255, 50, 100, 200
		gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &color);
		gs_technique_begin(technique);
		gs_technique_begin_pass(technique, 0);
		// With no texture to take a size from, the sprite needs its width and height spelled out;
		// the canvas size makes it fill the picture.
		gs_draw_sprite(nullptr, 0, video.base_width, video.base_height);
		gs_technique_end_pass(technique);
		gs_technique_end(technique);
	};
	obs_register_source(&info);
}

std::mutex rawProbeMutex;
RawProbeRecord rawProbe;

void registerRawProbe()
{
	obs_output_info info{};
	info.id = kRawProbeOutputId;
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_AUDIO;
	info.get_name = [](void *) { return "QX module test raw probe"; };
	info.create = [](obs_data_t *, obs_output_t *output) -> void * { return output; };
	info.destroy = [](void *) {};
	info.start = [](void *data) {
		auto *output = static_cast<obs_output_t *>(data);
		// Set before capture begins, because libobs connects the output to the audio mix with the
		// conversion it has at that moment.
		const audio_convert_info audio{48000, AUDIO_FORMAT_16BIT, SPEAKERS_STEREO};
		obs_output_set_audio_conversion(output, &audio);
		return obs_output_begin_data_capture(output, 0);
	};
	info.stop = [](void *data, uint64_t) { obs_output_end_data_capture(static_cast<obs_output_t *>(data)); };
	info.raw_video = [](void *, video_data *frame) {
		// Video and audio arrive on different libobs threads, so both callbacks take the lock that
		// guards the shared record.
		std::lock_guard lock(rawProbeMutex);
		rawProbe.videoTimestamps.insert(frame->timestamp);
	};
	info.raw_audio = [](void *, audio_data *frames) {
		std::lock_guard lock(rawProbeMutex);
		++rawProbe.audioCalls;
		// A set keeps distinct sizes only: two calls of 1024 frames leave one entry here while
		// audioCalls reads 2.
		rawProbe.audioFramesPerCall.insert(frames->frames);
		rawProbe.audioTimestamps.insert(frames->timestamp);
	};
	obs_register_output(&info);
}

} // namespace

bool CompanionCounts::waitForDestroyed(int count) const
{
	// `count` is compared with the running total, not with destructions since this call: after one
	// earlier destruction, waiting for 2 needs one more.
	std::unique_lock lock(companionMutex);
	return companionDestroyed.wait_for(lock, qxrtc_loopback::kDefaultWaitBound,
					   [&] { return destroyed.load() >= count; });
}

RawProbeRecord rawProbeRecord()
{
	std::lock_guard lock(rawProbeMutex);
	return rawProbe;
}

void clearRawProbe()
{
	std::lock_guard lock(rawProbeMutex);
	rawProbe = RawProbeRecord{};
}

CompanionCounts &companionCounts()
{
	// Made on first use, with thread-safe initialisation, so source callbacks and tests reach the
	// same object whichever comes first.
	static CompanionCounts counts;
	return counts;
}

void registerTestTypes()
{
	registerTestService();
	registerCompanion();
	registerColorSource();
	registerRawProbe();
}

} // namespace qxmoduletest
