/*
 * Fills in a libobs output type from small callbacks and registers it, using the output itself as
 * the instance data, so create allocates nothing and destroy has nothing to free.
 */
#include "raw_output_type.h"

#include <obs-module.h>

namespace qxhost {

void registerRawOutputType(const char *id, void *typeData, void (*rawVideo)(void *data, video_data *frame),
			   void (*rawAudio)(void *data, audio_data *frames))
{
	obs_output_info info = {};
	info.id = id;
	info.flags = OBS_OUTPUT_AV;
	info.get_name = [](void *) { return "raw output"; };
	info.create = [](obs_data_t *, obs_output_t *output) -> void * { return output; };
	info.destroy = [](void *) {};
	info.start = [](void *data) {
		auto *output = static_cast<obs_output_t *>(data);
		audio_convert_info audio = {};
		audio.samples_per_sec = 48000;
		audio.format = AUDIO_FORMAT_16BIT;
		audio.speakers = SPEAKERS_STEREO;
		// The conversion must be set before capture begins, since that is when libobs connects the
		// audio with it.
		obs_output_set_audio_conversion(output, &audio);
		// The result becomes the result of start, so a refused capture makes the output's start
		// fail.
		return obs_output_begin_data_capture(output, 0);
	};
	info.stop = [](void *data, uint64_t) { obs_output_end_data_capture(static_cast<obs_output_t *>(data)); };
	info.raw_video = rawVideo;
	info.raw_audio = rawAudio;
	info.type_data = typeData;
	obs_register_output(&info);
}

} // namespace qxhost
