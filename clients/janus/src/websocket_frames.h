#pragma once

// The frames of a WebSocket (RFC 6455) as a client reads and writes them: a decoder that
// assembles a server's frames into messages with a bound on each message, and the encoder of
// a client's (masked) frames. No I/O and no threads: the caller owns the decoder and feeds it
// on one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qxrtc_janus {

enum class WebsocketOpcode : uint8_t {
	Continuation = 0x0,
	Text = 0x1,
	Binary = 0x2,
	Close = 0x8,
	Ping = 0x9,
	Pong = 0xA,
};

// A whole message (Text, Binary) or a control frame (Close, Ping, Pong). A text's payload is
// valid UTF-8; a close's is its code (two bytes, big-endian) and reason, or empty.
struct WebsocketMessage {
	WebsocketOpcode opcode = WebsocketOpcode::Text;
	std::string payload;
};

class WebsocketDecoder {
public:
	// A message (all its fragments together) longer than `maxMessageBytes` breaks the stream
	// as soon as a frame header announces it, before its payload is read.
	explicit WebsocketDecoder(std::size_t maxMessageBytes);

	// Reads `bytes`, the next of the stream, and calls `sink` with each message or control
	// frame completed, in order; `sink` returns false to stop reading (the rest is dropped).
	// Returns an empty string, or why the stream is broken (a masked frame, a reserved bit or
	// opcode, a fragmented or long control frame, fragments out of order, a message over the
	// bound, a text that is not UTF-8); once broken, every later call returns the same.
	// Holds at most one unfinished frame plus the message being assembled.
	std::string feed(std::string_view bytes, const std::function<bool(WebsocketMessage &&)> &sink);

private:
	std::string fail(std::string why);

	const std::size_t maxMessage;
	std::string buffer;    // bytes of frames not complete yet
	std::string assembled; // fragments of the message in progress
	bool assembling = false;
	WebsocketOpcode assembledOpcode = WebsocketOpcode::Text;
	std::string broken;
};

// A client's frame (FIN set) of `opcode` carrying `payload`, masked with `mask`.
std::string encodeWebsocketFrame(WebsocketOpcode opcode, std::string_view payload, uint32_t mask);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isUtf8(std::string_view text);

} // namespace qxrtc_janus
