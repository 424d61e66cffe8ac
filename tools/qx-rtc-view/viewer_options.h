#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace qxview {

// The Janus API's address in a deployment (the sandbox sets both).
inline constexpr const char *kJanusHostVariable = "QX_JANUS_HOST";
inline constexpr const char *kJanusWsPortVariable = "QX_JANUS_WS_PORT";

// Everything qx-rtc-view is told on its command line, with its defaults.
struct ViewerOptions {
	// Janus's WebSocket API; the default is ws://$QX_JANUS_HOST:$QX_JANUS_WS_PORT/.
	std::string url;
	// The VideoRoom room (a string id) and its pin, if it has one.
	std::string room = "host-live";
	std::string pin;
	// Directory for the room's recording; empty records nothing (the frames are counted).
	std::string recordDir;
	// Seconds of viewing from the start; 0 views until the publisher leaves or Ctrl-C.
	double durationSeconds = 0.0;
	// Seconds to wait for the room and a publisher in it.
	double waitSeconds = 20.0;
};

// ws://HOST:PORT/ from QX_JANUS_HOST (default 127.0.0.1) and QX_JANUS_WS_PORT (default 2000).
std::string defaultJanusUrl();

// Parses the command line into `options`. Returns an exit code when the program should end
// now: 0 after --help, 2 after a usage error, which has been explained on `err`.
std::optional<int> parseViewerOptions(int argc, const char *const *argv, ViewerOptions &options, std::ostream &out,
				      std::ostream &err);

} // namespace qxview
