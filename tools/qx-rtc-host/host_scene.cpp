/*
 * Builds a one-source scene, puts it on output channel 0 and takes it down again. The constructor
 * checks that the source type is registered before creating anything and records a failure as
 * text; the destructor copes with a scene that was only partly built.
 */
#include "host_scene.h"

#include "test_source.h"

#include <cstring>

namespace qxhost {

bool inputTypeRegistered(const char *id)
{
	const char *type = nullptr;
	const char *unversioned = nullptr;
	for (size_t i = 0; obs_enum_input_types2(i, &type, &unversioned); ++i) {
		// A versioned type is listed as, say, "x_v2" with the unversioned id "x"; either name
		// counts.
		if (std::strcmp(type, id) == 0 || std::strcmp(unversioned, id) == 0) {
			return true;
		}
	}
	return false;
}

HostScene::HostScene(const HostOptions &options)
{
	const bool media = !options.mediaPath.empty();
	const char *type = media ? kMediaSourceId : kTestSourceId;
	if (!inputTypeRegistered(type)) {
		problem = std::string("the input type ") + type + " is not registered";
		return;
	}

	obs_data_t *settings = obs_data_create();
	if (media) {
		obs_data_set_bool(settings, "is_local_file", true);
		obs_data_set_string(settings, "local_file", options.mediaPath.c_str());
		obs_data_set_bool(settings, "looping", true);
		obs_data_set_bool(settings, "hw_decode", false);
	} else {
		obs_data_set_double(settings, kTestSourceToneSetting, options.toneHz);
	}
	source = obs_source_create(type, "qx-host-source", settings, nullptr);
	obs_data_release(settings);
	scene = obs_scene_create("qx-host-scene");
	if (source == nullptr || scene == nullptr) {
		problem = "libobs did not create the scene";
		return;
	}

	obs_sceneitem_t *item = obs_scene_add(scene, source);
	if (media && item != nullptr) {
		// Fit the film into the canvas, whatever its size.
		obs_video_info video = {};
		obs_get_video_info(&video);
		vec2 bounds;
		vec2_set(&bounds, static_cast<float>(video.base_width), static_cast<float>(video.base_height));
		// Keeps the aspect ratio: a 1920x800 film in a 1280x720 canvas is scaled by 2/3 to about
		// 1280x533.
		obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
		obs_sceneitem_set_bounds(item, &bounds);
	}
	obs_set_output_source(0, obs_scene_get_source(scene));
}

HostScene::~HostScene()
{
	// The channel holds its own reference to the scene, so it is cleared before ours are released.
	obs_set_output_source(0, nullptr);
	if (scene != nullptr) {
		obs_scene_release(scene);
	}
	if (source != nullptr) {
		obs_source_release(source);
	}
}

} // namespace qxhost
