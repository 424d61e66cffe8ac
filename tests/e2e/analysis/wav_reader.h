#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxe2e {

// A WAV file's audio as interleaved samples scaled to [-1, 1).
struct WavAudio {
	uint32_t sampleRate = 0;
	uint16_t channels = 0;
	uint16_t bitsPerSample = 0;
	bool floatingPoint = false;
	std::vector<float> samples;

	size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
	// One channel's samples.
	std::vector<float> channel(uint16_t index) const;
};

// Reads a RIFF WAVE file with 16-bit or 32-bit integer PCM or 32-bit float samples (plain
// or WAVE_FORMAT_EXTENSIBLE). A data chunk whose size was never filled in (0 or all ones,
// as a writer that did not finish leaves it) is read to the end of the file; a last
// partial frame is ignored. On failure returns false and says why in `error`.
bool readWav(const std::string &path, WavAudio &audio, std::string &error);

} // namespace qxe2e
