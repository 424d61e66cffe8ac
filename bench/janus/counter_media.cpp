/*
 * Makes the benchmark's synthetic media: I420 frames with a counter drawn as white blocks on black
 * luma, and blocks of a continuous stereo tone. Each generator reuses one buffer, and the frames
 * it returns point into it, so the next call overwrites what the last one handed out. Reading a
 * counter back uses the const size and pattern alone, not the buffer being painted.
 */
#include "counter_media.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace qxbench {
namespace {

constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kNeutralChroma = 128;

} // namespace

CounterFrames::CounterFrames(int32_t width, int32_t height)
    : frameWidth(width), frameHeight(height), pattern(static_cast<uint32_t>(width), static_cast<uint32_t>(height)),
      pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2, kNeutralChroma)
{
	// The initialiser set all the bytes to neutral chroma; luma comes first and is blackened here.
	// At 1280x720 that is 921600 of 1382400 bytes.
	std::memset(pixels.data(), kBlack, static_cast<size_t>(width) * static_cast<size_t>(height));
}

RtcVideoFrame CounterFrames::paint(uint32_t counter, uint64_t timestamp)
{
	const auto stride = static_cast<size_t>(frameWidth);
	// Only the last frame's white blocks are undone, not the whole plane.
	const auto fill = [&](const qxhost::PatternRect &rect, uint8_t value) {
		for (uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
			std::memset(pixels.data() + y * stride + rect.x, value, rect.width);
		}
	};
	for (size_t i = 0; i < paintedCount; ++i) {
		fill(painted[i], kBlack);
	}
	// Kept in the members because the next call must erase exactly these blocks. The count starts
	// at 0, so the first call erases nothing.
	paintedCount = pattern.whiteRects(counter, painted);
	for (size_t i = 0; i < paintedCount; ++i) {
		fill(painted[i], kWhite);
	}
	const size_t lumaBytes = stride * static_cast<size_t>(frameHeight);
	const uint8_t *u = pixels.data() + lumaBytes;
	// A chroma plane is a quarter of the luma: at 1280x720, U starts at byte 921600 and V at
	// 1152000.
	const uint8_t *v = u + lumaBytes / 4;
	return RtcVideoFrame{qxrtc::kVideoFormatI420,
			     frameWidth,
			     frameHeight,
			     frameWidth,
			     pixels.data(),
			     frameWidth / 2,
			     frameWidth / 2,
			     u,
			     v,
			     0,
			     {},
			     timestamp};
}

std::optional<uint32_t> CounterFrames::read(const RtcVideoFrame &frame) const
{
	if (frame.width != frameWidth || frame.height != frameHeight || !frame.dataY || frame.strideY <= 0) {
		return std::nullopt;
	}
	// The frame's own stride is used, since a decoder may pad its rows.
	return pattern.decode(frame.dataY, static_cast<size_t>(frame.strideY));
}

ToneBlocks::ToneBlocks() : samples(static_cast<size_t>(kSamples * kChannels)) {}

RtcAudioFrame ToneBlocks::next(uint64_t timestamp)
{
	const double step = 2 * std::numbers::pi * 440.0 / kRate;
	for (int32_t i = 0; i < kSamples; ++i) {
		// Counted from the first block on, so the sine continues across block borders: with
		// `blocks` at 2, the first position is 2048.
		const double at = static_cast<double>(blocks * kSamples + static_cast<uint64_t>(i));
		const auto value = static_cast<int16_t>(8000 * std::sin(step * at));
		samples[static_cast<size_t>(i * kChannels)] = value;
		samples[static_cast<size_t>(i * kChannels + 1)] = value;
	}
	++blocks;
	return RtcAudioFrame{qxrtc::kAudioFormatS16Interleaved,
			     kSamples,
			     2,
			     kChannels,
			     kRate,
			     {},
			     reinterpret_cast<const uint8_t *>(samples.data()),
			     timestamp};
}

} // namespace qxbench
