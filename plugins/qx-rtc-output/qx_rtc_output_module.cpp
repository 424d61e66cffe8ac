// The module's face toward the host: its five exports and the output type `qx_rtc_output`,
// whose callbacks are thin shims onto RtcOutput.

#include <exception>

#include <obs-module.h>

#include "qx-rtc-output/output_type.h"
#include "rtc_output.h"

namespace {

// The host library API version this module was built for: 25.0.8.
constexpr uint32_t kModuleApiVersion = 0x19000008;

constexpr const char *kDefaultLocale = "en-US";

obs_module_t *modulePointer = nullptr;
lookup_t *moduleLookup = nullptr;

RtcOutput *instance(void *data)
{
	return static_cast<RtcOutput *>(data);
}

const char *outputName(void *)
{
	return obs_module_text("Qx-Rtc-Ouput");
}

// No exception may unwind into the host's C frames: one here (allocation, or the publisher's
// worker thread that cannot be made) fails the call instead.
void *outputCreate(obs_data_t *, obs_output_t *output)
{
	blog(LOG_INFO, "rtc-output create");
	try {
		return new RtcOutput(output);
	} catch (const std::exception &error) {
		blog(LOG_ERROR, "rtc-output create failed: %s", error.what());
		return nullptr;
	}
}

void outputDestroy(void *data)
{
	blog(LOG_INFO, "rtc-output destroy");
	delete instance(data);
}

bool outputStart(void *data)
{
	if (!data) {
		blog(LOG_WARNING, "rtc-output sdk client is nullptr");
		return false;
	}
	try {
		if (!instance(data)->start()) {
			return false;
		}
	} catch (const std::exception &error) {
		blog(LOG_ERROR, "rtc-output start failed: %s", error.what());
		return false;
	}
	blog(LOG_INFO, "rtc-output start");
	return true;
}

void outputStop(void *data, uint64_t)
{
	if (!data) {
		return;
	}
	instance(data)->stop();
	blog(LOG_INFO, "rtc-output stop");
}

void outputUpdate(void *data, obs_data_t *)
{
	// Settings are read afresh at the next start.
	if (data) {
		blog(LOG_INFO, "rtc_output update");
	}
}

// A null frame is dropped like a null instance: the records point into the frame.
void outputRawVideo(void *data, video_data *frame)
{
	if (data && frame) {
		instance(data)->onRawVideo(frame);
	}
}

void outputRawAudio(void *data, audio_data *frames)
{
	if (data && frames) {
		instance(data)->onRawAudio(frames);
	}
}

} // namespace

// The host keeps its own copy of the record; 184 bytes is the size of libobs 29's record.
static_assert(sizeof(obs_output_info) == 184);

obs_module_t *obs_current_module(void)
{
	return modulePointer;
}

const char *obs_module_text(const char *lookupString)
{
	const char *text = lookupString;
	text_lookup_getstr(moduleLookup, lookupString, &text);
	return text;
}

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	modulePointer = module;
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
	return kModuleApiVersion;
}

MODULE_EXPORT void obs_module_set_locale(const char *locale)
{
	if (moduleLookup) {
		text_lookup_destroy(moduleLookup);
	}
	moduleLookup = obs_module_load_locale(obs_current_module(), kDefaultLocale, locale);
}

MODULE_EXPORT void obs_module_free_locale(void)
{
	text_lookup_destroy(moduleLookup);
	moduleLookup = nullptr;
}

MODULE_EXPORT bool obs_module_load(void)
{
	obs_output_info info{};
	info.id = qx_rtc_output::kOutputId;
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_AUDIO;
	info.get_name = outputName;
	info.create = outputCreate;
	info.destroy = outputDestroy;
	info.start = outputStart;
	info.stop = outputStop;
	info.raw_video = outputRawVideo;
	info.raw_audio = outputRawAudio;
	info.update = outputUpdate;
	obs_register_output_s(&info, sizeof(info));
	return true;
}
