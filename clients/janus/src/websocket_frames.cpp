/*
 * Turns a server's byte stream into whole messages and builds the masked frames a client sends.
 * feed appends to `buffer`, takes out one complete frame after another, joins fragments in
 * `assembled` and hands each result to the sink; an unfinished frame waits for the next call.
 * Headers are judged before their payload has arrived, so an oversized frame is refused without
 * being collected. fail keeps its reason in `broken`, which ends decoding for good.
 */
#include "websocket_frames.h"

#include <utility>

namespace qxrtc_janus {
namespace {

constexpr std::size_t kMaxControlPayload = 125;

bool isControl(uint8_t opcode)
{
	return (opcode & 0x8) != 0;
}

bool isKnown(uint8_t opcode)
{
	return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

} // namespace

// Decodes each character and then checks its value, since the bit patterns alone would let
// overlong forms through: C0 80 decodes to 0, below the least value 0x80 for two bytes. E2 82 AC
// builds up 0x2, 0x82, 0x20AC and passes.
bool isUtf8(std::string_view text)
{
	const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
	const std::size_t size = text.size();
	std::size_t i = 0;
	while (i < size) {
		const unsigned char lead = bytes[i];
		if (lead < 0x80) {
			++i;
			continue;
		}
		std::size_t length = 0;
		uint32_t point = 0;
		uint32_t least = 0;
		if ((lead & 0xE0) == 0xC0) {
			length = 2;
			point = lead & 0x1F;
			least = 0x80;
		} else if ((lead & 0xF0) == 0xE0) {
			length = 3;
			point = lead & 0x0F;
			least = 0x800;
		} else if ((lead & 0xF8) == 0xF0) {
			length = 4;
			point = lead & 0x07;
			least = 0x10000;
		} else {
			return false;
		}
		// A character cut off by the end fails, so a single fragment of a message cannot be tested
		// alone.
		if (size - i < length) {
			return false;
		}
		for (std::size_t k = 1; k < length; ++k) {
			const unsigned char next = bytes[i + k];
			if ((next & 0xC0) != 0x80) {
				return false;
			}
			point = (point << 6) | (next & 0x3F);
		}
		if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
			return false;
		}
		i += length;
	}
	return true;
}

WebsocketDecoder::WebsocketDecoder(std::size_t maxMessageBytes) : maxMessage(maxMessageBytes) {}

std::string WebsocketDecoder::fail(std::string why)
{
	broken = std::move(why);
	buffer.clear();
	buffer.shrink_to_fit();
	assembled.clear();
	assembled.shrink_to_fit();
	return broken;
}

std::string WebsocketDecoder::feed(std::string_view bytes, const std::function<bool(WebsocketMessage &&)> &sink)
{
	if (!broken.empty()) {
		return broken;
	}
	buffer.append(bytes);
	std::size_t at = 0;
	bool reading = true;
	while (reading) {
		const std::size_t available = buffer.size() - at;
		// Bytes from `at` on stay in `buffer`, and the header is parsed again on the next call.
		// That is harmless, as the assembling state changes only once the whole payload is there.
		if (available < 2) {
			break;
		}
		const auto *head = reinterpret_cast<const unsigned char *>(buffer.data() + at);
		const bool fin = (head[0] & 0x80) != 0;
		const uint8_t opcode = head[0] & 0x0F;
		if ((head[0] & 0x70) != 0) {
			return fail("a frame with a reserved bit set");
		}
		if (!isKnown(opcode)) {
			return fail("a frame of an unknown opcode");
		}
		if ((head[1] & 0x80) != 0) {
			return fail("a masked frame from the server");
		}
		uint64_t length = head[1] & 0x7F;
		std::size_t headerSize = 2;
		if (length == 126) {
			headerSize = 4;
		} else if (length == 127) {
			headerSize = 10;
		}
		if (available < headerSize) {
			break;
		}
		if (headerSize == 4) {
			// High byte first: 01 2C gives 300.
			length = (uint64_t{head[2]} << 8) | head[3];
		} else if (headerSize == 10) {
			length = 0;
			for (int k = 2; k < 10; ++k) {
				length = (length << 8) | head[k];
			}
			if (length >> 63) {
				return fail("a frame length out of range");
			}
		}
		// Control frames may come between the fragments of a message, so they are judged apart and
		// leave `assembled` alone.
		if (isControl(opcode)) {
			if (!fin || length > kMaxControlPayload) {
				return fail("a fragmented or long control frame");
			}
		} else if (opcode == 0 ? !assembling : assembling) {
			return fail("fragments out of order");
		} else if (length > maxMessage || assembled.size() > maxMessage - length) {
			// `length` is compared first, so maxMessage - length cannot wrap around. With 1000
			// allowed and 900 assembled, a fragment of 200 fails because 900 > 800.
			return fail("a message over " + std::to_string(maxMessage) + " bytes");
		}
		if (available - headerSize < length) {
			break;
		}
		std::string payload = buffer.substr(at + headerSize, static_cast<std::size_t>(length));
		at += headerSize + static_cast<std::size_t>(length);
		WebsocketMessage message;
		if (isControl(opcode)) {
			if (opcode == 0x8 && payload.size() == 1) {
				return fail("a close frame of one byte");
			}
			// Skips the two bytes of the code; a payload of one byte was refused above, so the
			// offset stays in range.
			if (opcode == 0x8 && !isUtf8(std::string_view(payload).substr(payload.empty() ? 0 : 2))) {
				return fail("a close reason that is not UTF-8");
			}
			message.opcode = static_cast<WebsocketOpcode>(opcode);
			message.payload = std::move(payload);
		} else {
			if (opcode != 0) {
				assembling = true;
				assembledOpcode = static_cast<WebsocketOpcode>(opcode);
				assembled = std::move(payload);
			} else {
				assembled += payload;
			}
			if (!fin) {
				continue;
			}
			assembling = false;
			// Tested on the joined text, since a character may be split between two fragments.
			if (assembledOpcode == WebsocketOpcode::Text && !isUtf8(assembled)) {
				return fail("a text message that is not UTF-8");
			}
			message.opcode = assembledOpcode;
			message.payload = std::move(assembled);
			// A moved-from string has no specified content, and the bound on the next message
			// counts on an empty one.
			assembled.clear();
		}
		reading = sink(std::move(message));
	}
	if (!reading) {
		buffer.clear();
	} else {
		// Consumed frames are removed once per call, not one by one, which would shift the
		// remaining bytes each time.
		buffer.erase(0, at);
	}
	return std::string();
}

std::string encodeWebsocketFrame(WebsocketOpcode opcode, std::string_view payload, uint32_t mask)
{
	std::string frame;
	// The longest header has 2 bytes, 8 more of length and 4 of mask.
	frame.reserve(payload.size() + 14);
	frame.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
	const uint64_t length = payload.size();
	// 0x80 in the second byte says the frame is masked. A payload of 300 bytes takes the middle
	// form: FE, 01, 2C.
	if (length < 126) {
		frame.push_back(static_cast<char>(0x80 | length));
	} else if (length <= 0xFFFF) {
		frame.push_back(static_cast<char>(0x80 | 126));
		frame.push_back(static_cast<char>(length >> 8));
		frame.push_back(static_cast<char>(length & 0xFF));
	} else {
		frame.push_back(static_cast<char>(0x80 | 127));
		for (int shift = 56; shift >= 0; shift -= 8) {
			frame.push_back(static_cast<char>((length >> shift) & 0xFF));
		}
	}
	// Mask 0x01020304 is sent as 01 02 03 04, and the fifth payload byte is combined with 01
	// again. The server undoes it with the same XOR.
	const char key[4] = {static_cast<char>(mask >> 24), static_cast<char>((mask >> 16) & 0xFF),
			     static_cast<char>((mask >> 8) & 0xFF), static_cast<char>(mask & 0xFF)};
	frame.append(key, 4);
	for (std::size_t i = 0; i < payload.size(); ++i) {
		frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
	}
	return frame;
}

} // namespace qxrtc_janus
