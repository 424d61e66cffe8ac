/*
 * Turns the command line into HostOptions. CLI11 writes most values straight into the caller's
 * struct, while size, frame rate and format pass through local strings that are parsed after it
 * has finished. Checks that CLI11 does not make, such as those across two options, come last. An
 * empty result means the host should go on; a number is the exit status to end with. On a usage
 * error the struct may already be partly changed, so it should not be used then.
 */
#include "host_options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <numeric>
#include <ostream>
#include <utility>

namespace qxhost {
namespace {

constexpr uint32_t kMaxDimension = 8192;
// libobs takes the frame rate as a fraction of two integers and works with whole frames per
// second in places: below one frame per second it divides by zero.
constexpr uint32_t kMinFps = 1;
constexpr uint32_t kMaxFps = 240;
constexpr uint32_t kMaxFpsDenominator = 1000000;
constexpr double kMaxDurationSeconds = 86400.0;
// Far more than any service address, stream key or pin needs.
constexpr size_t kMaxTextOptionBytes = 4096;

// "30", "30000/1001", or a decimal such as "29.97", which means the NTSC rate 30000/1001.
std::string parseFrameRate(const std::string &text, uint32_t &numerator, uint32_t &denominator)
{
	// Built up front because every refusal below returns this same text; an empty string means
	// success.
	const std::string bad = "frame rate must be N, N/D (D at most " + std::to_string(kMaxFpsDenominator) +
				") or a decimal, from " + std::to_string(kMinFps) + " to " + std::to_string(kMaxFps) +
				" frames per second, not '" + text + "'";
	const size_t slash = text.find('/');
	if (slash != std::string::npos) {
		uint32_t n = 0;
		uint32_t d = 0;
		const char *end = text.data() + text.size();
		const auto first = std::from_chars(text.data(), text.data() + slash, n);
		const auto second = std::from_chars(text.data() + slash + 1, end, d);
		// Comparing the end pointers makes sure that each number fills its side of the slash, so
		// "30/1x" is refused. The rate limits are tested by multiplying with d instead of
		// dividing, which keeps them exact, and in 64 bits because 240 times a large d does not
		// fit in 32.
		if (first.ec != std::errc() || first.ptr != text.data() + slash || second.ec != std::errc() ||
		    second.ptr != end || d == 0 || uint64_t{n} < uint64_t{kMinFps} * d ||
		    uint64_t{n} > uint64_t{kMaxFps} * d) {
			return bad;
		}
		// Reduced before the denominator is measured, so the limit applies to the lowest terms:
		// 60000/2002 becomes 30000/1001.
		const uint32_t divisor = std::gcd(n, d);
		if (d / divisor > kMaxFpsDenominator) {
			return bad;
		}
		numerator = n / divisor;
		denominator = d / divisor;
		return {};
	}

	double rate = 0.0;
	const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
	// The range is written as a negated "inside" test so that NaN, which from_chars accepts, is
	// refused as well.
	if (ec != std::errc() || ptr != text.data() + text.size() || !(rate >= kMinFps && rate <= kMaxFps)) {
		return bad;
	}
	// A whole number written as a decimal, such as "30.0", becomes 30/1.
	if (std::abs(rate - std::round(rate)) < 1e-9) {
		numerator = static_cast<uint32_t>(std::lround(rate));
		denominator = 1;
		return {};
	}
	// An NTSC rate is a whole rate divided by 1.001, so multiplying undoes it: 29.97 gives
	// 29.99997, close enough to 30 for 30000/1001, and 23.976 gives 24000/1001. A rate of 12.5
	// gives 12.5125 and falls through.
	const double ntsc = rate * 1.001;
	if (std::abs(ntsc - std::round(ntsc)) < 0.01) {
		numerator = static_cast<uint32_t>(std::lround(ntsc)) * 1000;
		denominator = 1001;
		return {};
	}
	// Other decimals are kept to three places: 12.5 becomes 12500/1000, and the common divisor 500
	// makes that 25/2.
	const auto thousandths = static_cast<uint32_t>(std::lround(rate * 1000.0));
	const uint32_t divisor = std::gcd(thousandths, 1000u);
	numerator = thousandths / divisor;
	denominator = 1000 / divisor;
	return {};
}

} // namespace

std::string liveIdOfKey(const std::string &key)
{
	// Without a '?' find returns npos, and substr then takes the whole key.
	return key.substr(0, key.find('?'));
}

const char *pixelFormatName(PixelFormat format)
{
	return format == PixelFormat::I420 ? "I420" : "NV12";
}

std::optional<int> parseHostOptions(int argc, const char *const *argv, HostOptions &options, std::ostream &out,
				    std::ostream &err)
{
	CLI::App app("Publishes a test scene (or a media file) from a headless OBS host library into an RTC room "
		     "through the qx_rtc_output output, and reports how publishing went.",
		     "qx-rtc-host");
	app.footer("Exit status: 0 when publishing reached status 2 and the room received media in every cycle;\n"
		   "1 when it did not; 2 for a usage error; 3 when the host could not be set up.\n"
		   "The stream key is never printed. Steer the loopback room with QXRTC_LOOPBACK.\n");
	app.get_formatter()->column_width(34);
	// A later value wins, so that scripts can put their defaults before the user's options.
	app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

	// Seeded from the struct's defaults, so that --help shows them and an option left out passes
	// through the same parsing as one given.
	std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
	app.add_option("--size", size, "Canvas and output size, WIDTHxHEIGHT, even numbers from 64")
	    ->capture_default_str();
	// A denominator of 1 is left off: 30/1 is shown as "30", but 30000/1001 in full.
	// parseFrameRate reads both forms back.
	std::string fps = std::to_string(options.fpsNumerator) +
			  (options.fpsDenominator == 1 ? "" : "/" + std::to_string(options.fpsDenominator));
	app.add_option("--fps", fps, "Frame rate from 1 to 240: N, N/D or a decimal (29.97 is 30000/1001)")
	    ->capture_default_str();
	std::string format = pixelFormatName(options.format);
	app.add_option("--format", format, "Video format of the host")
	    ->check(CLI::IsMember({"I420", "NV12"}, CLI::ignore_case))
	    ->capture_default_str();
	app.add_option("--audio-rate", options.audioRate, "Audio mix rate of the host in Hz")
	    ->check(CLI::IsMember({44100u, 48000u}))
	    ->capture_default_str();

	app.add_option("--media", options.mediaPath,
		       "Show this media file (OBS's own media source, from Debian's obs-studio, which "
		       "scripts/setup.sh installs) instead of the test source")
	    ->check(CLI::ExistingFile);
	app.add_option("--tone", options.toneHz, "Frequency of the test source's tone in Hz")
	    ->check(CLI::Range(20.0, 20000.0))
	    ->capture_default_str();

	app.add_option("--url", options.url, "URL of the service attached to the output")->capture_default_str();
	app.add_option("--key", options.key,
		       "Stream key of the service: LIVEID?... (the output takes the live id up to the first '?', "
		       "the whole key without one; what follows the live id is never printed)");
	app.add_option("--login-pin", options.loginPin, "The output's login_pin setting (default: empty)");

	app.add_option("--module", options.modulePath,
		       "The module file qx-rtc-output.so (default: the build tree's, else the installed one)")
	    ->check(CLI::ExistingFile);
	app.add_option("--module-data", options.moduleDataPath,
		       "The module's data directory (default: the one belonging to the module file)")
	    ->check(CLI::ExistingDirectory);
	// Naming the module file and letting libobs search for it are two different ways to load it,
	// so CLI11 refuses them together.
	app.add_option("--plugin-search-path", options.pluginSearchPaths,
		       "Let libobs find the module itself below this install prefix (lib/<arch>/obs-plugins and "
		       "share/obs/obs-plugins); may be repeated")
	    ->check(CLI::ExistingDirectory)
	    ->excludes("--module");

	app.add_option("--client-library", options.clientLibraryPath,
		       "Run the module on this libqxrtc_shared.so instead of the one it was linked with "
		       "(e.g. the Janus build's clients/janus/lib/libqxrtc_shared.so)")
	    ->check(CLI::ExistingFile);

	app.add_option("--duration", options.durationSeconds, "Seconds of publishing per cycle; 0 runs until Ctrl-C")
	    ->check(CLI::Range(0.0, kMaxDurationSeconds))
	    ->capture_default_str();
	app.add_option("--cycles", options.cycles, "Start and stop the output this many times")
	    ->check(CLI::Range(1u, 1000u))
	    ->capture_default_str();
	app.add_option("--record", options.recordDir,
		       "Have the loopback room record into this directory (QXRTC_LOOPBACK record=DIR, unless "
		       "QXRTC_LOOPBACK already says where)");
	app.add_flag("-v,--verbose", options.verbose, "Print every line of the host library's log");

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// CLI11 reports --help by throwing too, with exit code 0. Its exit prints the help to out
		// or the error to err, and its various error codes are folded into the one usage status,
		// 2.
		return app.exit(e, out, err) == 0 ? 0 : 2;
	}

	// Prints the message in one common form and returns the status, so each check below can report
	// and leave in a single statement.
	const auto usageError = [&](const std::string &message) {
		err << "qx-rtc-host: " << message << "\nRun with --help for more information.\n";
		return 2;
	};

	const size_t cross = size.find_first_of("xX");
	uint32_t width = 0;
	uint32_t height = 0;
	const char *end = size.data() + size.size();
	// Only the end pointers are compared, as the zero start values cover the rest. In "x720" the
	// empty width stops right at the x and stays 0, and a number too big for 32 bits also leaves
	// its variable at 0; the minimum of 64 then refuses both.
	const bool sizeParsed = cross != std::string::npos &&
				std::from_chars(size.data(), size.data() + cross, width).ptr == size.data() + cross &&
				std::from_chars(size.data() + cross + 1, end, height).ptr == end;
	// Even sizes are needed because I420 and NV12 store one chroma sample for each 2 x 2 pixels.
	if (!sizeParsed || width < 64 || height < 64 || width > kMaxDimension || height > kMaxDimension ||
	    width % 2 != 0 || height % 2 != 0) {
		return usageError("--size must be WIDTHxHEIGHT with even numbers from 64 to " +
				  std::to_string(kMaxDimension) + ", not '" + size + "'");
	}
	// Stored only after both numbers have passed, so a refused size leaves the previous one in
	// place.
	options.width = width;
	options.height = height;

	if (const std::string problem = parseFrameRate(fps, options.fpsNumerator, options.fpsDenominator);
	    !problem.empty()) {
		return usageError("--fps: " + problem);
	}
	// CLI11's ranges let NaN through (no comparison with it is true).
	if (!std::isfinite(options.durationSeconds) || options.durationSeconds < 0.0 ||
	    options.durationSeconds > kMaxDurationSeconds) {
		return usageError("--duration must be a number of seconds from 0 to " +
				  std::to_string(static_cast<int>(kMaxDurationSeconds)));
	}
	// The bounds were checked by CLI11 during parsing, so this only has to catch what its
	// comparison lets through.
	if (!std::isfinite(options.toneHz)) {
		return usageError("--tone must be a frequency in Hz from 20 to 20000");
	}
	// The check above ignores case but leaves the text as typed, so both spellings are compared
	// here. Whatever else got past it is a spelling of NV12.
	options.format = (format == "I420" || format == "i420") ? PixelFormat::I420 : PixelFormat::NV12;

	if (!options.moduleDataPath.empty() && options.modulePath.empty()) {
		return usageError("--module-data needs --module");
	}
	if (options.url.empty()) {
		return usageError("--url must not be empty");
	}
	// The message names the option and the limit but not the value, since a stream key must not be
	// printed. The limit counts bytes, not characters, so non-ASCII text reaches it sooner.
	for (const auto &[name, value] : {std::pair<const char *, const std::string &>{"--url", options.url},
					  {"--key", options.key},
					  {"--login-pin", options.loginPin}}) {
		if (value.size() > kMaxTextOptionBytes) {
			return usageError(std::string(name) + " must be at most " +
					  std::to_string(kMaxTextOptionBytes) + " bytes long");
		}
	}
	return std::nullopt;
}

} // namespace qxhost
