#pragma once

#include <obs.h>

namespace qxfaults {

// The raw media callbacks that a module registered for the output type `id`, as libobs
// calls them; null before the module registered that type.
//
// The test program defines obs_register_output_s itself and exports it, so that a module's
// registration lands there first (and is then passed on to libobs unchanged).
struct OutputCallbacks {
	void (*rawVideo)(void *data, video_data *frame) = nullptr;
	void (*rawAudio)(void *data, audio_data *frames) = nullptr;
};
OutputCallbacks registeredCallbacks(const char *id);

} // namespace qxfaults
