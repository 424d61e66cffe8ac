/*
 * Builds the HTTP request that asks for a WebSocket and judges the server's answer. The caller
 * makes a key with newWebsocketKey, sends it through upgradeRequest and passes the same key to
 * checkUpgradeAnswer, which compares the server's accept value with that of websocketAcceptFor. An
 * empty result means the upgrade holds; otherwise the text says why not. Nothing is stored between
 * the calls, so the caller keeps key and protocol until the answer is complete.
 */
#include "websocket_handshake.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <glib.h>

#include "qx_base/clean_text.h"
#include "qxrtc_glib/owned.h"

namespace qxrtc_janus {
namespace {

// Fixed by the WebSocket standard; server and client must hash the same text, or no answer would
// match.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char *bytes, std::size_t size)
{
	// The result is copied into the returned string before the temporary owner frees GLib's text.
	return qxrtc_glib::OwnedText::adopt(g_base64_encode(bytes, size)).get();
}

std::string_view trim(std::string_view text)
{
	while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
		text.remove_prefix(1);
	}
	while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
		text.remove_suffix(1);
	}
	return text;
}

bool sameLetters(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       // std::tolower is undefined for negative values, which a plain char may hold, hence
		       // the casts.
		       return std::tolower(static_cast<unsigned char>(x)) ==
			      std::tolower(static_cast<unsigned char>(y));
	       });
}

// Whether the comma-separated `list` names `token`, in any case.
bool listNames(std::string_view list, std::string_view token)
{
	// For "keep-alive, Upgrade" the first round compares "keep-alive", the second trims " Upgrade"
	// and matches "upgrade". The last item has no comma, and substr then takes all that is left.
	while (!list.empty()) {
		const std::size_t comma = list.find(',');
		if (sameLetters(trim(list.substr(0, comma)), token)) {
			return true;
		}
		if (comma == std::string_view::npos) {
			break;
		}
		list.remove_prefix(comma + 1);
	}
	return false;
}

bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}

} // namespace

std::string newWebsocketKey()
{
	// Sixteen bytes, four from each random number, become 24 characters of base64.
	unsigned char bytes[16];
	for (std::size_t i = 0; i < sizeof(bytes); i += 4) {
		const guint32 value = g_random_int();
		for (std::size_t k = 0; k < 4; ++k) {
			bytes[i + k] = static_cast<unsigned char>(value >> (8 * k));
		}
	}
	return base64(bytes, sizeof(bytes));
}

std::string websocketAcceptFor(std::string_view key)
{
	const auto sha1 = qxrtc_glib::Owned<GChecksum>::adopt(g_checksum_new(G_CHECKSUM_SHA1));
	// Hashes the key as the base64 text that was sent, not the 16 bytes behind it, followed by the
	// fixed suffix. The 20 bytes of the digest give 28 characters.
	g_checksum_update(sha1.get(), reinterpret_cast<const guchar *>(key.data()), static_cast<gssize>(key.size()));
	g_checksum_update(sha1.get(), reinterpret_cast<const guchar *>(kAcceptGuid.data()),
			  static_cast<gssize>(kAcceptGuid.size()));
	guint8 digest[20];
	gsize size = sizeof(digest);
	g_checksum_get_digest(sha1.get(), digest, &size);
	return base64(digest, size);
}

std::string upgradeRequest(std::string_view host, std::string_view path, std::string_view key,
			   std::string_view protocol)
{
	// The arguments go in unescaped, so they must hold no line breaks. The blank line after the
	// last header ends the request.
	std::string request;
	request.append("GET ").append(path).append(" HTTP/1.1\r\n");
	request.append("Host: ").append(host).append("\r\n");
	request.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
	request.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
	request.append("Sec-WebSocket-Version: 13\r\n");
	request.append("Sec-WebSocket-Protocol: ").append(protocol).append("\r\n\r\n");
	return request;
}

std::string checkUpgradeAnswer(std::string_view head, std::string_view key, std::string_view protocol)
{
	const std::size_t lineEnd = head.find("\r\n");
	const std::string_view status = head.substr(0, lineEnd);
	// "HTTP/1.1 101 Switching Protocols": the code is the three digits after the version.
	if (status.size() < 12 || status.substr(0, 9) != "HTTP/1.1 " || !isDigit(status[9]) || !isDigit(status[10]) ||
	    !isDigit(status[11]) || (status.size() > 12 && status[12] != ' ')) {
		return "not an HTTP/1.1 answer: " + qx_text::clean(status, 64);
	}
	if (status.substr(9, 3) != "101") {
		return "HTTP status " + std::string(status.substr(9, 3)) + " to the WebSocket upgrade" +
		       (status[9] == '3' ? " (redirects are not followed)" : "");
	}
	bool upgrade = false;
	bool connection = false;
	bool accepted = false;
	bool subprotocol = false;
	// `head` is expected without its closing blank line, so the last header has no line end, and
	// an answer of a status line alone leaves nothing to read here.
	std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
	const std::string accept = websocketAcceptFor(key);
	while (!rest.empty()) {
		const std::size_t end = rest.find("\r\n");
		const std::string_view line = rest.substr(0, end);
		rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
		const std::size_t colon = line.find(':');
		// Refuses a line without a colon, an empty line and a header with an empty name.
		if (colon == std::string_view::npos || colon == 0) {
			return "a malformed header in the upgrade answer";
		}
		const std::string_view name = line.substr(0, colon);
		const std::string_view value = trim(line.substr(colon + 1));
		if (sameLetters(name, "Upgrade")) {
			upgrade = sameLetters(value, "websocket");
		} else if (sameLetters(name, "Connection")) {
			connection = listNames(value, "upgrade");
		} else if (sameLetters(name, "Sec-WebSocket-Accept")) {
			// Compared exactly, unlike the header names, because upper and lower case differ in
			// base64.
			accepted = value == accept;
		} else if (sameLetters(name, "Sec-WebSocket-Protocol")) {
			subprotocol = value == protocol;
		} else if (sameLetters(name, "Sec-WebSocket-Extensions")) {
			// The request offers no extension, and the decoder refuses the reserved bits an
			// extension would use.
			return "an extension in the upgrade answer that was not offered";
		}
	}
	// The flags start out false, so a missing header fails just as a wrong value does.
	if (!upgrade || !connection) {
		return "the upgrade answer does not switch to a WebSocket";
	}
	if (!accepted) {
		return "a wrong Sec-WebSocket-Accept in the upgrade answer";
	}
	if (!subprotocol) {
		return "the upgrade answer does not choose the subprotocol " + std::string(protocol);
	}
	return std::string();
}

} // namespace qxrtc_janus
