#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qxhost {

// A rectangle in pixels of the pattern's frame.
struct PatternRect {
	uint32_t x;
	uint32_t y;
	uint32_t width;
	uint32_t height;
};

// The picture of the host's test source: a frame counter written as big black and white
// blocks, so that it survives the host's RGB to YUV conversion, chroma subsampling and
// moderate scaling, and can be read back exactly from the luma plane of a recording.
//
// The top three quarters of the frame hold an 8 x 6 grid of blocks: the 24 bits of the
// counter, most significant first, then the same 24 bits inverted. The inverted half lets
// a reader tell a torn or damaged frame from a real counter value. The bottom quarter
// holds a bar that moves with the counter, so the picture is also visibly moving.
//
// Everything is white (RGB 255) on black; the frame is at least 64 x 64 pixels.
class FrameCounterPattern {
public:
	static constexpr int kCounterBits = 24;
	static constexpr uint32_t kCounterMask = (1u << kCounterBits) - 1;
	static constexpr uint32_t kMinimumSize = 64;
	// At most one rectangle per bit, plus the moving bar.
	static constexpr size_t kMaxRects = 2 * kCounterBits + 1;

	using Rects = std::array<PatternRect, kMaxRects>;

	// `width` and `height` are the frame's size; both at least kMinimumSize.
	FrameCounterPattern(uint32_t width, uint32_t height);

	uint32_t width() const { return frameWidth; }
	uint32_t height() const { return frameHeight; }

	// The white rectangles of the frame showing `counter` (taken modulo 2^24); everything
	// else is black. Writes the rectangles to `rects` and returns how many there are.
	size_t whiteRects(uint32_t counter, Rects &rects) const;

	// Reads the counter back from a luma plane of this pattern's size (8-bit samples,
	// `stride` bytes per row). Empty when any block is neither clearly dark nor clearly
	// bright, or when the two halves do not agree: the frame does not show a counter.
	std::optional<uint32_t> decode(const uint8_t *luma, size_t stride) const;

private:
	PatternRect bitBlock(int bit) const;

	uint32_t frameWidth;
	uint32_t frameHeight;
};

} // namespace qxhost
