#pragma once

#include "host_options.h"

#include <obs.h>

#include <string>

namespace qxhost {

// OBS's media source, from the obs-ffmpeg module of Debian's obs-studio package.
inline constexpr const char *kMediaSourceId = "ffmpeg_source";

// Whether an input type of this id is registered (asking libobs about an unknown type
// may abort it).
bool inputTypeRegistered(const char *id);

// The scene the host shows on output channel 0: the host's test source, or the options'
// media file (looping) through OBS's media source, which must be registered already.
// Made and destroyed on one thread, after libobs has started and before it shuts down.
class HostScene {
public:
	explicit HostScene(const HostOptions &options);
	~HostScene();

	HostScene(const HostScene &) = delete;
	HostScene &operator=(const HostScene &) = delete;

	// Empty when the scene is up; else what went wrong.
	const std::string &error() const { return problem; }

private:
	obs_scene_t *scene = nullptr;
	obs_source_t *source = nullptr;
	std::string problem;
};

} // namespace qxhost
