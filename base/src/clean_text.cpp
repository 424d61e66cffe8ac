#include "qx_base/clean_text.h"

#include <cstdint>

namespace qx_text {
namespace {

// The length of the well-formed UTF-8 sequence at `text[at]` (1 to 4), or 0 when none starts
// there (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t sequenceAt(std::string_view text, std::size_t at, uint32_t &codePoint)
{
	const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[at + i]); };
	const auto continuation = [&](std::size_t i) { return at + i < text.size() && (byte(i) & 0xC0) == 0x80; };
	const uint8_t lead = byte(0);
	if (lead < 0x80) {
		codePoint = lead;
		return 1;
	}
	std::size_t length = 0;
	uint32_t minimum = 0;
	if ((lead & 0xE0) == 0xC0) {
		length = 2, minimum = 0x80, codePoint = lead & 0x1F;
	} else if ((lead & 0xF0) == 0xE0) {
		length = 3, minimum = 0x800, codePoint = lead & 0x0F;
	} else if ((lead & 0xF8) == 0xF0) {
		length = 4, minimum = 0x10000, codePoint = lead & 0x07;
	} else {
		return 0;
	}
	for (std::size_t i = 1; i < length; ++i) {
		if (!continuation(i)) {
			return 0;
		}
		codePoint = (codePoint << 6) | (byte(i) & 0x3F);
	}
	if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
		return 0;
	}
	return length;
}

bool isControl(uint32_t codePoint)
{
	return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint < 0xA0) ||
	       codePoint == 0x2028 || codePoint == 0x2029;
}

} // namespace

std::string clean(std::string_view text, std::size_t maxBytes)
{
	constexpr std::string_view kCut = "...";
	if (maxBytes < kCut.size()) {
		maxBytes = kCut.size();
	}
	std::string out;
	out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
	// Where the text ends if what follows does not fit: the last boundary that leaves room
	// for the cut marker.
	std::size_t lastFitting = 0;
	for (std::size_t at = 0; at < text.size();) {
		uint32_t codePoint = 0;
		const std::size_t length = sequenceAt(text, at, codePoint);
		const std::string_view piece = length == 0       ? std::string_view("?")
					       : isControl(codePoint) ? std::string_view(" ")
								      : text.substr(at, length);
		if (out.size() + piece.size() > maxBytes) {
			out.resize(lastFitting);
			out += kCut;
			return out;
		}
		out += piece;
		if (out.size() + kCut.size() <= maxBytes) {
			lastFitting = out.size();
		}
		at += length == 0 ? 1 : length;
	}
	return out;
}

} // namespace qx_text
