#pragma once

#include <obs.h>

namespace qxhost {

// Registers a raw output type `id` that asks libobs for the same audio as qx_rtc_output
// (48000 Hz, 16-bit, stereo, 1024 frames a call) and hands every frame to `rawVideo` and
// `rawAudio` on libobs's media threads. Their `data` is the obs_output_t; `typeData` is
// reachable through obs_output_get_type_data. For tests and benchmarks that put a plain
// raw output beside, or in place of, qx_rtc_output. Call after obs_startup.
void registerRawOutputType(const char *id, void *typeData, void (*rawVideo)(void *data, video_data *frame),
			   void (*rawAudio)(void *data, audio_data *frames));

} // namespace qxhost
