#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <obs.h>

#include "headless/log_capture.h"
#include "headless/temp_dir.h"
#include "headless/virtual_display.h"

namespace qxheadless {

// The host's video mix, as obs_reset_video takes it (rendered with libobs-opengl).
struct VideoSettings {
	uint32_t width = 640;
	uint32_t height = 360;
	uint32_t fpsNumerator = 30;
	uint32_t fpsDenominator = 1;
	video_format format = VIDEO_FORMAT_I420;
	video_colorspace colorspace = VIDEO_CS_709;
	video_range_type range = VIDEO_RANGE_PARTIAL;
};

// The host's audio mix, as obs_reset_audio takes it.
struct AudioSettings {
	uint32_t sampleRate = 48000;
	speaker_layout speakers = SPEAKERS_STEREO;
};

struct HostOptions {
	VideoSettings video;
	AudioSettings audio;
	std::string locale = "en-US";
	VirtualDisplay::Options display;
};

// A real libobs started in this process, and torn down again when the object goes.
//
// Construction: captures the log (LogCapture::instance(), installed before anything logs),
// makes a temporary folder and points XDG_CACHE_HOME at it (Mesa's shader cache goes there),
// opens a display (VirtualDisplay: $DISPLAY or a private Xvfb) and names it in DISPLAY, selects EGL on X11, runs
// obs_startup, obs_reset_audio and obs_reset_video. Destruction: obs_shutdown, the display
// closed (a private Xvfb stopped and reaped), DISPLAY and XDG_CACHE_HOME restored, the folder removed.
// Failures throw std::runtime_error, with whatever was already set up undone.
//
// libobs is one per process: while an ObsHost lives, constructing another throws. One may be
// made again after the previous one is gone. Modules loaded through `loadModule` are
// unloaded by obs_shutdown.
//
// Threads: construct, use and destroy on one thread that outlives the object (see
// VirtualDisplay). Everything that libobs offers may be used from other threads as libobs
// allows; outputs, sources and services made by the caller must all be released before
// destruction.
class ObsHost {
public:
	explicit ObsHost(const HostOptions &options = {});
	~ObsHost();
	ObsHost(const ObsHost &) = delete;
	ObsHost &operator=(const ObsHost &) = delete;

	// Resets the video mix; throws with libobs's code (e.g. OBS_VIDEO_CURRENTLY_ACTIVE while
	// an output is active).
	void resetVideo(const VideoSettings &settings);
	// Resets the audio mix; throws when libobs refuses (e.g. while outputs are active).
	void resetAudio(const AudioSettings &settings);

	// Opens the module file `binaryPath`, with `dataPath` as its data folder (locale files
	// in `dataPath`/locale), and initialises it (its obs_module_load runs here). Throws with
	// libobs's code when either step fails. Call `finishModuleLoading` after the last one.
	obs_module_t *loadModule(const std::filesystem::path &binaryPath, const std::filesystem::path &dataPath);
	// obs_post_load_modules: the modules' post-load steps.
	void finishModuleLoading();

	LogCapture &log() const { return LogCapture::instance(); }
	// A folder of this host's own, removed at destruction.
	const std::filesystem::path &tempDir() const { return temp.path(); }
	const VirtualDisplay &display() const { return *xDisplay; }

private:
	class EnvironmentOverride;
	class Claim;
	class Library;

	std::unique_ptr<Claim> claim;
	TempDir temp;
	std::unique_ptr<EnvironmentOverride> cacheHome;
	std::unique_ptr<VirtualDisplay> xDisplay;
	std::unique_ptr<EnvironmentOverride> displayVariable;
	std::unique_ptr<Library> library;
};

} // namespace qxheadless
