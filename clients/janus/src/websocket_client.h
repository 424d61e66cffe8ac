#pragma once

// A WebSocket client over GIO (RFC 6455): one connection to ws:// or wss:// (TLS through GIO,
// checked against the system's CA store), no proxy, no redirect, no extension, one
// subprotocol. What the server sends is bounded: each message (all its fragments) by
// `maxMessageBytes`, and everything it sends by `windowBytes` and `windowMessages` per
// `window`; over a bound, or on anything that breaks the protocol, the connection ends as
// lost. The server's pings are answered with pongs.
//
// Threads: the client belongs to the GMainContext it is made with; every member function is
// called on the thread running it, and every callback comes from that context, never inside
// the call that caused it. A callback may destroy the client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GMainContext GMainContext;

namespace qxrtc_janus {

struct WebsocketLimits {
	// Janus's biggest messages are its SDP answers and offers, a few KiB, and the room
	// lists of a large room: 256 KiB holds them many times over and bounds what one message
	// can cost.
	std::size_t maxMessageBytes = 256 * 1024;
	// Janus's signalling for one session is a few KiB per second at its busiest; more than
	// 4 MiB or 10,000 messages within 4 s is not Janus.
	std::chrono::milliseconds window{4000};
	uint64_t windowBytes = 4ull << 20;
	uint64_t windowMessages = 10000;
	// What may wait to be written when the server does not read.
	std::size_t maxQueuedBytes = 4u << 20;
};

class WebsocketClient {
public:
	struct Events {
		// The connection is open (`why` empty), or could not be opened (`why` says so).
		std::function<void(const std::string &why)> onOpened;
		// A whole text message: valid UTF-8, at most maxMessageBytes.
		std::function<void(std::string text)> onText;
		// Any frame arrived (a text, a binary message, which is otherwise dropped, a ping,
		// a pong, a close): the server is alive. Comes before onText of the same frame.
		std::function<void()> onHeard;
		// The open connection ended without `close`: the server closed it, the network
		// failed, or a bound or the protocol was broken, as `why` says (cleaned).
		std::function<void(const std::string &why)> onClosed;
	};

	WebsocketClient(GMainContext *context, Events events, WebsocketLimits limits = {});
	WebsocketClient(const WebsocketClient &) = delete;
	WebsocketClient &operator=(const WebsocketClient &) = delete;
	// As `close`.
	~WebsocketClient();

	// Starts connecting to `url` (ws://host[:port]/path or wss://...) with `protocol`.
	// Returns an empty string (onOpened follows), or why `url` cannot be used (then nothing
	// follows).
	std::string connect(const std::string &url, const std::string &protocol);
	bool open() const;
	// Queues a text message; false when not open.
	bool sendText(std::string_view text);
	// Ends the connection at once: a close frame is sent if it can be without waiting, the
	// socket is closed and no callback follows.
	void close();

private:
	struct Core;
	std::shared_ptr<Core> core;
};

} // namespace qxrtc_janus
