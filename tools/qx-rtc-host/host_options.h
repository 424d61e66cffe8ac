#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace qxhost {

enum class PixelFormat { I420, NV12 };

// Everything qx-rtc-host is told on its command line, with its defaults.
struct HostOptions {
	// Video of the host: canvas and output size, frame rate as a fraction, format.
	uint32_t width = 1280;
	uint32_t height = 720;
	uint32_t fpsNumerator = 30;
	uint32_t fpsDenominator = 1;
	PixelFormat format = PixelFormat::NV12;
	// Audio mix rate of the host; the output asks libobs for 48000 Hz in any case.
	uint32_t audioRate = 48000;

	// What the scene shows: the host's own test source, or a media file through OBS's
	// media source ("ffmpeg_source").
	std::string mediaPath;
	double toneHz = 440.0;

	// The attached service and the output setting.
	std::string url = "qxrtc://127.0.0.1:2000/";
	std::string key = "host-live?host-pin";
	std::string loginPin;

	// The module: a file with its data directory, or libobs's own search below a prefix.
	std::string modulePath;
	std::string moduleDataPath;
	std::vector<std::string> pluginSearchPaths;
	// The client library the module runs on; empty for the one it was linked with.
	std::string clientLibraryPath;

	double durationSeconds = 5.0;
	uint32_t cycles = 1;
	// Directory for the room's recording; empty for none.
	std::string recordDir;
	bool verbose = false;
};

// The live id the output will see: the key up to its first '?', or the whole key without one.
std::string liveIdOfKey(const std::string &key);

// "I420" or "NV12".
const char *pixelFormatName(PixelFormat format);

// Parses the command line into `options`, starting from its current values (the defaults,
// or values filled in before). Returns an exit code when the program should end now: 0
// after --help, 2 after a usage error, which has been explained on `err`. Help goes to `out`.
std::optional<int> parseHostOptions(int argc, const char *const *argv, HostOptions &options, std::ostream &out,
				    std::ostream &err);

} // namespace qxhost
