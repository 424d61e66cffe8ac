#pragma once

// A narrow way into a JanusConnection for its own tests and fuzzer: it opens the connection
// over no WebSocket and hands it texts as if Janus had sent them, through the same handler the
// WebSocket feeds. Same threads as the connection (janus_connection.h).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "qxrtc_janus/janus_connection.h"

namespace qxrtc_janus {

struct ConnectionInput {
	// Makes `connection` open without a WebSocket (the probe included); each text it would
	// send goes to `sent`. `close` or the end of the connection ends it.
	static void open(JanusConnection &connection, std::function<void(const std::string &text)> sent);
	// `text` as a text message from Janus.
	static void receive(JanusConnection &connection, std::string_view text);
	// Replaces the probe's timings (kKeepalivePeriod, kAnswerDeadline, kSilenceLimit) for
	// the next open.
	static void setProbeTimings(JanusConnection &connection, std::chrono::milliseconds period,
				    std::chrono::milliseconds answerDeadline, std::chrono::milliseconds silenceLimit);
};

} // namespace qxrtc_janus
