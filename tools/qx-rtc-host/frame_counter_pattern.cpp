/*
 * Draws a counter as white rectangles and reads it back from luma samples. Both directions get
 * their block positions from bitBlock, so they agree on the layout for a given frame size. A
 * reader must use a pattern of the same size as the picture it decodes.
 */
#include "frame_counter_pattern.h"

#include <algorithm>

namespace qxhost {
namespace {

constexpr uint32_t kColumns = 8;
// Two copies of 24 bits in 8 columns make 6 rows.
constexpr uint32_t kRows = 2 * FrameCounterPattern::kCounterBits / kColumns;
constexpr uint32_t kBarSteps = 32;

// Studio-range luma of black is 16 and of white 235. A block's average must sit well on
// one side: anything in between is a blend of frames or an edge, not a bit.
constexpr uint32_t kDarkBelow = 70;
constexpr uint32_t kBrightAbove = 180;

} // namespace

FrameCounterPattern::FrameCounterPattern(uint32_t width, uint32_t height)
    : frameWidth(std::max(width, kMinimumSize)), frameHeight(std::max(height, kMinimumSize))
{
}

PatternRect FrameCounterPattern::bitBlock(int bit) const
{
	const auto index = static_cast<uint32_t>(bit);
	const uint32_t column = index % kColumns;
	const uint32_t row = index / kColumns;
	const uint32_t gridHeight = frameHeight * 3 / 4;
	// Multiplying before dividing makes each block end where the next begins, even when the width
	// is not a multiple of 8. At width 100 the first edges are 0, 12, 25 and 37, so blocks are 12
	// or 13 pixels wide.
	const uint32_t x0 = column * frameWidth / kColumns;
	const uint32_t x1 = (column + 1) * frameWidth / kColumns;
	const uint32_t y0 = row * gridHeight / kRows;
	const uint32_t y1 = (row + 1) * gridHeight / kRows;
	return {x0, y0, x1 - x0, y1 - y0};
}

size_t FrameCounterPattern::whiteRects(uint32_t counter, Rects &rects) const
{
	counter &= kCounterMask;
	size_t count = 0;
	for (int bit = 0; bit < 2 * kCounterBits; ++bit) {
		// Bit 0 takes shift 23, the top bit, and bit 23 takes shift 0; bit 24 starts again at
		// shift 23 for the inverted copy.
		const int shift = kCounterBits - 1 - bit % kCounterBits;
		const bool set = ((counter >> shift) & 1u) != 0;
		const bool inverted = bit >= kCounterBits;
		// White stands for a 1 in the first half and for a 0 in the second, so every frame has
		// exactly 24 white blocks besides the bar.
		if (set != inverted) {
			rects[count++] = bitBlock(bit);
		}
	}

	const uint32_t barTop = frameHeight * 3 / 4;
	const uint32_t barWidth = frameWidth / kBarSteps;
	// The bar has 32 positions and then wraps: at width 640 it is 20 pixels wide, and counter 33
	// puts it at x 20.
	rects[count++] = {(counter % kBarSteps) * barWidth, barTop, barWidth, frameHeight - barTop};
	return count;
}

std::optional<uint32_t> FrameCounterPattern::decode(const uint8_t *luma, size_t stride) const
{
	uint32_t value = 0;
	uint32_t inverse = 0;
	for (int bit = 0; bit < 2 * kCounterBits; ++bit) {
		// Average the middle half of the block, away from edges softened by scaling.
		const PatternRect block = bitBlock(bit);
		const uint32_t left = block.x + block.width / 4;
		const uint32_t right = block.x + block.width * 3 / 4;
		const uint32_t top = block.y + block.height / 4;
		const uint32_t bottom = block.y + block.height * 3 / 4;
		uint64_t sum = 0;
		for (uint32_t y = top; y < bottom; ++y) {
			const uint8_t *row = luma + static_cast<size_t>(y) * stride;
			for (uint32_t x = left; x < right; ++x) {
				sum += row[x];
			}
		}
		// Never zero, thanks to the minimum size: at 64 x 64 a block is 8 x 8 pixels and its
		// middle half gives 4 x 4 = 16 samples.
		const uint64_t samples = static_cast<uint64_t>(right - left) * (bottom - top);
		const uint64_t average = sum / samples;
		if (average > kDarkBelow && average < kBrightAbove) {
			return std::nullopt;
		}
		const uint32_t set = average >= kBrightAbove ? 1u : 0u;
		if (bit < kCounterBits) {
			value = (value << 1) | set;
		} else {
			inverse = (inverse << 1) | set;
		}
	}
	// Intact halves differ in every bit: value 5 goes with inverse 0xFFFFFA. An all-black picture
	// reads as 0 and 0 and is refused here, though each of its blocks is clearly dark.
	if ((value ^ inverse) != kCounterMask) {
		return std::nullopt;
	}
	return value;
}

} // namespace qxhost
