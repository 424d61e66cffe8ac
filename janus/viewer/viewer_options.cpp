#include "viewer_options.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <ostream>

namespace qxview {
namespace {

std::string environmentOr(const char *name, const char *fallback)
{
	const char *value = std::getenv(name);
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
	options.url = defaultJanusUrl();
	CLI::App app("Joins a Janus VideoRoom as a subscriber of its publisher, decodes what Janus forwards and "
		     "records it as the loopback room records (Y4M, WAV, PNG, JSON).",
		     "qx-rtc-view");
	app.footer("Exit status: 0 when video and audio were received; 1 when not; 2 for a usage error.\n"
		   "It ends after --duration seconds, on Ctrl-C/SIGTERM, or when the publisher leaves.\n");
	app.get_formatter()->column_width(30);
	app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
	app.add_option("--url", options.url, "Janus's WebSocket API (from QX_JANUS_HOST and QX_JANUS_WS_PORT)")
	    ->capture_default_str();
	app.add_option("--room", options.room, "The room's id (the publisher's room name)")->capture_default_str();
	app.add_option("--pin", options.pin, "The room's pin, if it has one");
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
		return app.exit(e, out, err) == 0 ? 0 : 2;
	}
	if (options.room.empty()) {
		err << "qx-rtc-view: --room must not be empty\n";
		return 2;
	}
	return std::nullopt;
}

} // namespace qxview
