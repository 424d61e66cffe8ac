/*
 * Turns a WAV file into interleaved float samples. The whole file is loaded, then its chunks are
 * walked in order: fmt fixes how samples are laid out, data is converted by it and ends the walk,
 * and others are skipped. So fmt has to come before data, and chunks after data are not looked at.
 * The caller's WavAudio is filled along the way and may hold new format fields even after a
 * failure.
 */
#include "wav_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace qxe2e {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t readU16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t readU32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
	       (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// Picks each channels-th sample starting at index; an index out of range gives an empty result,
// which also covers audio with no channels.
std::vector<float> WavAudio::channel(uint16_t index) const
{
	std::vector<float> out;
	if (index >= channels) {
		return out;
	}
	out.reserve(frames());
	for (size_t i = index; i < samples.size(); i += channels) {
		out.push_back(samples[i]);
	}
	return out;
}

bool readWav(const std::string &path, WavAudio &audio, std::string &error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		error = "cannot open " + path;
		return false;
	}
	const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
	    std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
		error = "not a RIFF WAVE file";
		return false;
	}

	uint16_t format = 0;
	bool haveFormat = false;
	size_t pos = 12;
	while (pos + 8 <= bytes.size()) {
		const uint8_t *chunk = bytes.data() + pos;
		const uint32_t declared = readU32(chunk + 4);
		// Bytes left after the 8-byte chunk head; the loop condition keeps this from going below
		// zero.
		const size_t available = bytes.size() - pos - 8;
		if (std::memcmp(chunk, "fmt ", 4) == 0) {
			// The fields read below end 16 bytes into the chunk body, so a smaller chunk would be
			// read past its end.
			if (declared < 16 || declared > available) {
				error = "bad fmt chunk";
				return false;
			}
			format = readU16(chunk + 8);
			audio.channels = readU16(chunk + 10);
			audio.sampleRate = readU32(chunk + 12);
			audio.bitsPerSample = readU16(chunk + 22);
			if (format == kFormatExtensible && declared >= 40) {
				// The first two bytes of the sub-format GUID carry the plain format tag.
				format = readU16(chunk + 32);
			}
			haveFormat = true;
		} else if (std::memcmp(chunk, "data", 4) == 0) {
			if (!haveFormat) {
				error = "data chunk before fmt chunk";
				return false;
			}
			const bool unfinished = declared == 0 || declared == 0xFFFFFFFFu;
			// A declared size beyond the end of the file is cut to what is there, so a truncated
			// recording still gives its samples.
			const size_t size = unfinished || declared > available ? available : declared;
			const uint8_t *data = chunk + 8;

			audio.floatingPoint = format == kFormatFloat;
			const bool pcm16 = format == kFormatPcm && audio.bitsPerSample == 16;
			const bool pcm32 = format == kFormatPcm && audio.bitsPerSample == 32;
			const bool float32 = format == kFormatFloat && audio.bitsPerSample == 32;
			if (audio.channels == 0 || audio.sampleRate == 0 || !(pcm16 || pcm32 || float32)) {
				error = "unsupported sample format " + std::to_string(format) + "/" +
					std::to_string(audio.bitsPerSample) + " bits";
				return false;
			}
			const size_t sampleBytes = audio.bitsPerSample / 8u;
			const size_t frameBytes = sampleBytes * audio.channels;
			// Dividing first drops a partial frame: 10 bytes of 16-bit stereo give 10 / 4 * 2 = 4
			// samples.
			const size_t count = size / frameBytes * audio.channels;
			audio.samples.resize(count);
			for (size_t i = 0; i < count; ++i) {
				const uint8_t *p = data + i * sampleBytes;
				if (pcm16) {
					// The cast to int16_t brings back the sign: 0x8000 becomes -1.0 and 0x7FFF
					// just under 1.
					audio.samples[i] =
					    static_cast<float>(static_cast<int16_t>(readU16(p))) / 32768.0f;
				} else if (pcm32) {
					audio.samples[i] = static_cast<float>(
					    static_cast<double>(static_cast<int32_t>(readU32(p))) / 2147483648.0);
				} else {
					const uint32_t raw = readU32(p);
					// The bits already are a float, so they are copied as they stand, without
					// scaling.
					std::memcpy(&audio.samples[i], &raw, sizeof(float));
				}
			}
			return true;
		}
		// Chunks are padded to an even size.
		const size_t step = 8 + static_cast<size_t>(declared) + (declared & 1u);
		if (step > bytes.size() - pos) {
			break;
		}
		pos += step;
	}
	error = "no data chunk";
	return false;
}

} // namespace qxe2e
