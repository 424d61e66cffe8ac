/*
 * Starts libobs in this process as a stack of guard objects, each undoing one step in its
 * destructor. The ObsHost constructor fills the members in the order the header declares them,
 * then resets audio and video through the same methods callers use later. When a step throws, C++
 * destroys the members already built in reverse order, so that declaration order is part of the
 * error handling. Modules are loaded only once the constructor has finished, and
 * finishModuleLoading comes after the last of them.
 */
#include "headless/obs_host.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <obs-module.h>
#include <obs-nix-platform.h>

namespace qxheadless {

// Sets one environment variable for the object's life and restores the previous value.
class ObsHost::EnvironmentOverride {
public:
	EnvironmentOverride(std::string name, const std::string &value) : variable(std::move(name))
	{
		if (const char *current = std::getenv(variable.c_str()); current != nullptr) {
			// Copied at once, because a later setenv may invalidate the pointer that getenv
			// returned.
			previous = current;
		}
		setenv(variable.c_str(), value.c_str(), 1);
	}
	~EnvironmentOverride()
	{
		if (previous) {
			setenv(variable.c_str(), previous->c_str(), 1);
		} else {
			// A variable that was absent must be absent again; an empty value would not be the
			// same to code that only tests for its presence.
			unsetenv(variable.c_str());
		}
	}
	EnvironmentOverride(const EnvironmentOverride &) = delete;
	EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

private:
	std::string variable;
	std::optional<std::string> previous;
};

// The right to run libobs in this process, held by one ObsHost at a time.
class ObsHost::Claim {
public:
	Claim()
	{
		// The exchange sets the flag and returns its old value in one step, so of two threads
		// arriving together only one sees false. The loser throws from its constructor, so its
		// destructor never runs and the winner's flag stays set.
		if (taken.exchange(true)) {
			throw std::runtime_error("libobs is already started by another ObsHost in this process");
		}
	}
	~Claim() { taken.store(false); }
	Claim(const Claim &) = delete;
	Claim &operator=(const Claim &) = delete;

private:
	static inline std::atomic<bool> taken{false};
};

// obs_startup .. obs_shutdown, on the display given.
class ObsHost::Library {
public:
	Library(void *display, const std::string &locale, const std::filesystem::path &moduleConfig)
	{
		// Platform and display are set before obs_startup because libobs consults them while it
		// starts.
		obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
		obs_set_nix_platform_display(display);
		if (!obs_startup(locale.c_str(), moduleConfig.c_str(), nullptr)) {
			// The destructor does not run for a constructor that throws, so the display pointer is
			// cleared here, before unwinding closes the display it refers to.
			obs_set_nix_platform_display(nullptr);
			throw std::runtime_error("obs_startup failed");
		}
	}
	~Library()
	{
		obs_shutdown();
		// Only after obs_shutdown, which still uses the display while it tears down graphics.
		obs_set_nix_platform_display(nullptr);
	}
	Library(const Library &) = delete;
	Library &operator=(const Library &) = delete;
};

// The claim comes first, so a second host fails before it has touched the environment, the log or
// a display.
ObsHost::ObsHost(const HostOptions &options) : claim(std::make_unique<Claim>()), temp("qx-obs-host")
{
	LogCapture::instance();
	cacheHome = std::make_unique<EnvironmentOverride>("XDG_CACHE_HOME", (temp.path() / "cache").string());
	VirtualDisplay::Options displayOptions = options.display;
	// A private server's output goes into the host's own folder unless the caller named a file,
	// and so vanishes with that folder.
	if (displayOptions.serverLog.empty()) {
		displayOptions.serverLog = temp.path() / "xvfb.log";
	}
	xDisplay = std::make_unique<VirtualDisplay>(displayOptions);
	// Parts of libobs open the display by name rather than taking the one handed over.
	displayVariable = std::make_unique<EnvironmentOverride>("DISPLAY", xDisplay->name());
	library = std::make_unique<Library>(xDisplay->display(), options.locale, temp.path() / "module-config");
	resetAudio(options.audio);
	resetVideo(options.video);
}

ObsHost::~ObsHost()
{
	// The reverse of construction: libobs shuts down while its display is open, and DISPLAY stops
	// naming a private server before that server ends. The temporary folder and then the claim
	// follow as members, so no new host can start until all of this is done.
	library.reset();
	displayVariable.reset();
	xDisplay.reset();
	cacheHome.reset();
}

void ObsHost::resetVideo(const VideoSettings &settings)
{
	obs_video_info info{};
	info.graphics_module = "libobs-opengl";
	info.fps_num = settings.fpsNumerator;
	info.fps_den = settings.fpsDenominator;
	info.base_width = settings.width;
	info.base_height = settings.height;
	// The output size equals the canvas size, so the mix itself is not rescaled.
	info.output_width = settings.width;
	info.output_height = settings.height;
	info.output_format = settings.format;
	info.adapter = 0;
	info.gpu_conversion = true;
	info.colorspace = settings.colorspace;
	info.range = settings.range;
	info.scale_type = OBS_SCALE_BICUBIC;
	if (const int result = obs_reset_video(&info); result != OBS_VIDEO_SUCCESS) {
		throw std::runtime_error("obs_reset_video failed with " + std::to_string(result));
	}
}

void ObsHost::resetAudio(const AudioSettings &settings)
{
	const obs_audio_info info{settings.sampleRate, settings.speakers};
	if (!obs_reset_audio(&info)) {
		throw std::runtime_error("obs_reset_audio failed");
	}
}

obs_module_t *ObsHost::loadModule(const std::filesystem::path &binaryPath, const std::filesystem::path &dataPath)
{
	obs_module_t *module = nullptr;
	if (const int result = obs_open_module(&module, binaryPath.c_str(), dataPath.c_str());
	    result != MODULE_SUCCESS) {
		throw std::runtime_error("obs_open_module " + binaryPath.string() + " failed with " +
					 std::to_string(result));
	}
	if (!obs_init_module(module)) {
		throw std::runtime_error("obs_init_module " + binaryPath.string() + " failed");
	}
	return module;
}

void ObsHost::finishModuleLoading()
{
	obs_post_load_modules();
}

} // namespace qxheadless
