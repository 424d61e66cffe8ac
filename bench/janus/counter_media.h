#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame_counter_pattern.h"
#include "qxrtc/media_frames.h"

namespace qxbench {

// I420 frames that show their counter in blocks of luma (the host's test pattern), so that a
// receiver reads back which frame it decoded.
class CounterFrames {
public:
	CounterFrames(int32_t width, int32_t height);

	// The frame showing `counter`, valid until the next call.
	RtcVideoFrame paint(uint32_t counter, uint64_t timestamp);

	// The counter a decoded frame of this size shows; empty when it shows none.
	std::optional<uint32_t> read(const RtcVideoFrame &frame) const;

	int32_t width() const { return frameWidth; }
	int32_t height() const { return frameHeight; }

private:
	const int32_t frameWidth;
	const int32_t frameHeight;
	const qxhost::FrameCounterPattern pattern;
	std::vector<uint8_t> pixels;
	qxhost::FrameCounterPattern::Rects painted{};
	size_t paintedCount = 0;
};

// Blocks of a stereo 440 Hz tone at 48 kHz, 1024 samples each, as a host's audio thread
// delivers them.
class ToneBlocks {
public:
	static constexpr int32_t kRate = 48000;
	static constexpr int32_t kChannels = 2;
	static constexpr int32_t kSamples = 1024;

	ToneBlocks();

	// The next block, valid until the next call.
	RtcAudioFrame next(uint64_t timestamp);

private:
	std::vector<int16_t> samples;
	uint64_t blocks = 0;
};

} // namespace qxbench
