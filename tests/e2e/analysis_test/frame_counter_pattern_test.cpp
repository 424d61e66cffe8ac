/*
 * Draws counters into luma planes from the rectangles of FrameCounterPattern and checks that
 * decode() reads the same number back. The later tests change the plane in between: they pad its
 * rows, scale and blur it, or mix two frames. Decoding has to survive the first kinds of change
 * and must give nullopt, not a wrong number, for a mixed or blank frame.
 */
#include "frame_counter_pattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using qxhost::FrameCounterPattern;

constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;

// The luma plane the host makes of the pattern: studio-range black and white.
std::vector<uint8_t> render(const FrameCounterPattern &pattern, uint32_t counter)
{
	// The plane starts out black, so only the white rectangles need drawing.
	std::vector<uint8_t> luma(static_cast<size_t>(pattern.width()) * pattern.height(), kBlack);
	FrameCounterPattern::Rects rects;
	// Only the first `count` entries of `rects` belong to this counter.
	const size_t count = pattern.whiteRects(counter, rects);
	for (size_t i = 0; i < count; ++i) {
		for (uint32_t y = rects[i].y; y < rects[i].y + rects[i].height; ++y) {
			for (uint32_t x = rects[i].x; x < rects[i].x + rects[i].width; ++x) {
				luma[static_cast<size_t>(y) * pattern.width() + x] = kWhite;
			}
		}
	}
	return luma;
}

TEST(FrameCounterPatternTest, ReadsBackEveryCounterAtEverySize)
{
	const struct {
		uint32_t width;
		uint32_t height;
	} sizes[] = {{64, 64}, {320, 240}, {642, 361}, {1280, 720}, {1920, 1080}};
	// 0x5A5A5A and 0xA5A5A5 are complements within 24 bits, so between them each bit is read once
	// as 0 and once as 1.
	const uint32_t counters[] = {0, 1, 2, 0x5A5A5A, 0xA5A5A5, 123456, FrameCounterPattern::kCounterMask};
	for (const auto &size : sizes) {
		const FrameCounterPattern pattern(size.width, size.height);
		for (const uint32_t counter : counters) {
			SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " counter " << counter);
			const std::vector<uint8_t> luma = render(pattern, counter);
			EXPECT_EQ(pattern.decode(luma.data(), pattern.width()), counter);
		}
	}
}

TEST(FrameCounterPatternTest, CounterWrapsAtTwentyFourBits)
{
	const FrameCounterPattern pattern(320, 240);
	// Bit 24 does not fit the pattern and drops out, which leaves 7.
	const std::vector<uint8_t> luma = render(pattern, (1u << 24) + 7);
	EXPECT_EQ(pattern.decode(luma.data(), pattern.width()), 7u);
}

TEST(FrameCounterPatternTest, HonoursStride)
{
	const FrameCounterPattern pattern(320, 240);
	const std::vector<uint8_t> tight = render(pattern, 4242);
	// 64 bytes more than the width. A decoder that stepped by width() would drift further off with
	// each row.
	const size_t stride = 384;
	std::vector<uint8_t> padded(stride * pattern.height(), 0);
	for (uint32_t y = 0; y < pattern.height(); ++y) {
		std::copy_n(tight.begin() + static_cast<ptrdiff_t>(y * pattern.width()), pattern.width(),
			    padded.begin() + static_cast<ptrdiff_t>(y * stride));
	}
	EXPECT_EQ(pattern.decode(padded.data(), stride), 4242u);
}

TEST(FrameCounterPatternTest, SurvivesHalvingAndBlur)
{
	const FrameCounterPattern large(1280, 720);
	// Decodes at half the size the picture was drawn at, so the block layout has to scale with the
	// frame.
	const FrameCounterPattern small(640, 360);
	const std::vector<uint8_t> full = render(large, 0x123456);

	// A 2x2 box down-scale, then a 3x3 box blur: softer edges than any scaler of the host.
	std::vector<uint8_t> half(640 * 360);
	for (uint32_t y = 0; y < 360; ++y) {
		for (uint32_t x = 0; x < 640; ++x) {
			// Top left pixel of the 2x2 box in the full picture; the box below it starts 1280
			// bytes later.
			const size_t i = 2 * y * 1280 + 2 * x;
			half[y * 640 + x] =
			    static_cast<uint8_t>((full[i] + full[i + 1] + full[i + 1280] + full[i + 1281]) / 4);
		}
	}
	std::vector<uint8_t> blurred = half;
	// The outermost pixels keep their unblurred value, so the 3x3 window never leaves the plane.
	for (uint32_t y = 1; y + 1 < 360; ++y) {
		for (uint32_t x = 1; x + 1 < 640; ++x) {
			int sum = 0;
			for (int dy = -1; dy <= 1; ++dy) {
				for (int dx = -1; dx <= 1; ++dx) {
					// A -1 cast to unsigned wraps, and adding it wraps back to y - 1 or x - 1,
					// which is in range because both start at 1.
					sum +=
					    half[(y + static_cast<uint32_t>(dy)) * 640 + x + static_cast<uint32_t>(dx)];
				}
			}
			blurred[y * 640 + x] = static_cast<uint8_t>(sum / 9);
		}
	}
	EXPECT_EQ(small.decode(blurred.data(), 640), 0x123456u);
}

TEST(FrameCounterPatternTest, RefusesFramesThatShowNoSingleCounter)
{
	const FrameCounterPattern pattern(320, 240);
	const std::vector<uint8_t> a = render(pattern, 1000);
	const std::vector<uint8_t> b = render(pattern, 1001);

	std::vector<uint8_t> blended(a.size());
	for (size_t i = 0; i < a.size(); ++i) {
		// Where the two frames differ the result is (16 + 235) / 2 = 125, about midway between
		// black and white; elsewhere it stays 16 or 235.
		blended[i] = static_cast<uint8_t>((a[i] + b[i]) / 2);
	}
	// Rows of blocks from one frame above, from the next below: the two halves disagree.
	std::vector<uint8_t> torn = a;
	// One third of 320 * 240 is 25600 bytes, exactly 80 rows, so the seam falls between two rows.
	std::copy(b.begin() + static_cast<ptrdiff_t>(pattern.width() * pattern.height() / 3), b.end(),
		  torn.begin() + static_cast<ptrdiff_t>(pattern.width() * pattern.height() / 3));
	const std::vector<uint8_t> black(a.size(), kBlack);
	const std::vector<uint8_t> white(a.size(), kWhite);

	const struct {
		const char *name;
		const std::vector<uint8_t> &luma;
	} cases[] = {{"blend", blended}, {"torn", torn}, {"black", black}, {"white", white}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(pattern.decode(c.luma.data(), pattern.width()), std::nullopt);
	}
}

} // namespace
