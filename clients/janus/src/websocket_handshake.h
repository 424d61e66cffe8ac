#pragma once

// The opening handshake of a WebSocket client (RFC 6455, section 4): the HTTP/1.1 Upgrade
// request and the check of the server's answer. No I/O.

#include <cstddef>
#include <string>
#include <string_view>

namespace qxrtc_janus {

// The longest answer head (status line and headers) a server may send.
inline constexpr std::size_t kMaxUpgradeHeadBytes = 16 * 1024;

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string newWebsocketKey();

// The Sec-WebSocket-Accept a server must answer `key` with.
std::string websocketAcceptFor(std::string_view key);

// The request for `path` (with its query) on `host` (as the Host header carries it, with the
// port), offering the one subprotocol `protocol` and no extension.
std::string upgradeRequest(std::string_view host, std::string_view path, std::string_view key,
			   std::string_view protocol);

// Checks the server's answer head (up to and without the empty line): an HTTP/1.1 101 with
// "Upgrade: websocket", a "Connection" naming "upgrade", the Accept of `key`, the subprotocol
// `protocol` and no extension. Returns an empty string, or what is wrong, cleaned of what the
// server wrote (another status, a redirect, included, is never followed: "HTTP status 302").
std::string checkUpgradeAnswer(std::string_view head, std::string_view key, std::string_view protocol);

} // namespace qxrtc_janus
