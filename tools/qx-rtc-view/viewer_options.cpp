/*
 * Turns the command line and two environment variables into a ViewerOptions. Each check function
 * returns an empty string to accept a value or the complaint to print, which is the form CLI11
 * expects of a validator. parseViewerOptions fills in the default URL first, lets CLI11 overwrite
 * the fields from the arguments, then checks the resulting URL once more.
 */
#include "viewer_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <ostream>

namespace qxview {
namespace {

constexpr size_t kMaxRoomBytes = 128;
constexpr size_t kMaxPinBytes = 256;
constexpr size_t kMaxUrlBytes = 1024;

// Printable ASCII; with `spaces`, the space too.
bool printableAscii(const std::string &text, bool spaces = false)
{
	// Bytes of 0x80 and up fail whether char is signed (negative, so below 0x20) or unsigned
	// (above 0x7f).
	return std::all_of(text.begin(), text.end(),
			   [spaces](char c) { return (c > 0x20 || (spaces && c == 0x20)) && c < 0x7f; });
}

// The room names the recording's files: one name in the directory, never a path.
std::string checkRoom(const std::string &room)
{
	// The empty test must come first: front() on an empty string is undefined. Refusing a leading
	// dot also rules out "." and "..".
	if (room.empty() || room.size() > kMaxRoomBytes || !printableAscii(room) || room.front() == '.' ||
	    room.find_first_of("/\\") != std::string::npos) {
		return "a room is 1 to " + std::to_string(kMaxRoomBytes) +
		       " printable characters without spaces, \"/\" or \"\\\", not starting with \".\"";
	}
	return {};
}

std::string checkUrl(const std::string &url)
{
	if (url.size() > kMaxUrlBytes || !printableAscii(url) ||
	    (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0)) {
		return "the URL is ws://... or wss://..., at most " + std::to_string(kMaxUrlBytes) +
		       " printable characters";
	}
	return {};
}

std::string checkPin(const std::string &pin)
{
	// An empty pin passes.
	if (pin.size() > kMaxPinBytes || !printableAscii(pin, true)) {
		return "a pin is at most " + std::to_string(kMaxPinBytes) + " printable characters";
	}
	return {};
}

std::string environmentOr(const char *name, const char *fallback)
{
	const char *value = std::getenv(name);
	// A variable that is set but empty counts as unset.
	return value != nullptr && *value != '\0' ? value : fallback;
}

} // namespace

std::string defaultJanusUrl()
{
	return "ws://" + environmentOr(kJanusHostVariable, "127.0.0.1") + ":" +
	       environmentOr(kJanusWsPortVariable, "2000") + "/";
}

std::optional<int> parseViewerOptions(int argc, const char *const *argv, ViewerOptions &options, std::ostream &out,
				      std::ostream &err)
{
	// Must precede capture_default_str below, which copies the current value into the help text.
	// Any URL the caller had put in is replaced.
	options.url = defaultJanusUrl();
	CLI::App app("Joins a Janus VideoRoom as a subscriber of its publisher, decodes what Janus forwards and "
		     "records it as the loopback room records (Y4M, WAV, PNG, JSON).",
		     "qx-rtc-view");
	app.footer("Exit status: 0 when video and audio were received; 1 when not; 2 for a usage error.\n"
		   "It ends after --duration seconds, on Ctrl-C/SIGTERM, or when the publisher leaves.\n");
	app.get_formatter()->column_width(30);
	// Applies only to options added after it. A repeated option is no error: "--wait 5 --wait 9"
	// gives 9.
	app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
	app.add_option("--url", options.url, "Janus's WebSocket API (from QX_JANUS_HOST and QX_JANUS_WS_PORT)")
	    ->check(checkUrl)
	    ->capture_default_str();
	app.add_option("--room", options.room, "The room's id (the publisher's room name)")
	    ->check(checkRoom)
	    ->capture_default_str();
	app.add_option("--pin", options.pin, "The room's pin, if it has one")->check(checkPin);
	app.add_option("--record", options.recordDir, "Record the room into this directory");
	app.add_option("--duration", options.durationSeconds, "Seconds of viewing; 0 until the publisher leaves")
	    ->check(CLI::Range(0.0, 86400.0))
	    ->capture_default_str();
	app.add_option("--wait", options.waitSeconds, "Seconds to wait for the room and its publisher")
	    ->check(CLI::Range(0.1, 3600.0))
	    ->capture_default_str();
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// CLI11 reports --help by throwing too, with exit code 0; its various error codes all
		// become 2.
		return app.exit(e, out, err) == 0 ? 0 : 2;
	}
	// The default URL comes from the environment, which no option check sees.
	if (const std::string why = checkUrl(options.url); !why.empty()) {
		err << "qx-rtc-view: " << why << "\n";
		return 2;
	}
	return std::nullopt;
}

} // namespace qxview
