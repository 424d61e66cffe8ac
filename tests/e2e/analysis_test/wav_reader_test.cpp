/*
 * Assembles WAV files byte by byte and checks what readWav makes of them. put16 and put32 write
 * the numbers, chunk and fmtChunk build the parts, and wavFile joins them into a RIFF file in
 * which the data size can be made to lie. The accepted files hold two stereo frames, so one set of
 * checks serves them all.
 */
#include "wav_reader.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qxe2e::TempDir;
using qxe2e::WavAudio;

// WAV numbers are little-endian, so the low byte goes first; put32 does the same with its halves.
void put16(std::string &out, uint16_t v)
{
	out.push_back(static_cast<char>(v & 0xFF));
	out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string &out, uint32_t v)
{
	put16(out, static_cast<uint16_t>(v & 0xFFFF));
	put16(out, static_cast<uint16_t>(v >> 16));
}

// The size field counts the body alone. An odd body gets a padding byte that the size leaves out,
// so a reader has to skip it separately to find the next chunk.
void chunk(std::string &out, const char *id, const std::string &body)
{
	out.append(id, 4);
	put32(out, static_cast<uint32_t>(body.size()));
	out += body;
	if (body.size() % 2 != 0) {
		out.push_back('\0');
	}
}

std::string fmtChunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, bool extensible)
{
	std::string fmt;
	// 0xFFFE marks the extensible form, where the real format tag moves to the first two bytes of
	// the sub-format below.
	put16(fmt, extensible ? 0xFFFE : tag);
	put16(fmt, channels);
	put32(fmt, rate);
	// Bytes per second, then bytes per frame: 48000 Hz, 2 channels and 16 bits give 192000 and 4.
	put32(fmt, rate * channels * bits / 8u);
	put16(fmt, static_cast<uint16_t>(channels * bits / 8u));
	put16(fmt, bits);
	if (extensible) {
		// Size of the extension that follows: 2 + 4 + 2 + 14 = 22 bytes.
		put16(fmt, 22);
		put16(fmt, bits);
		put32(fmt, 3);
		put16(fmt, tag);
		fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
	}
	return fmt;
}

std::string wavFile(const std::string &fmt, const std::string &data, const std::string &extraChunk = "",
		    std::optional<uint32_t> dataSize = std::nullopt)
{
	std::string body = "WAVE";
	chunk(body, "fmt ", fmt);
	body += extraChunk;
	// Written without chunk(), because the stated size may differ from the real one.
	body += "data";
	put32(body, dataSize.value_or(static_cast<uint32_t>(data.size())));
	body += data;
	std::string file = "RIFF";
	put32(file, static_cast<uint32_t>(body.size()));
	return file + body;
}

std::string pcm16(const std::vector<int16_t> &samples)
{
	std::string out;
	for (int16_t s : samples) {
		put16(out, static_cast<uint16_t>(s));
	}
	return out;
}

TEST(WavReaderTest, ReadsSampleFormats)
{
	std::string floats;
	for (float f : {0.5f, -0.25f, 1.0f, -1.0f}) {
		uint32_t raw = 0;
		std::memcpy(&raw, &f, sizeof raw);
		put32(floats, raw);
	}
	std::string pcm32;
	// Samples are scaled by 2^31, so 1073741824 is 0.5 and -536870912 is -0.25. The smallest value
	// is written as a subtraction because 2147483648 does not fit an int.
	for (int32_t s : {1073741824, -536870912, 0, -2147483647 - 1}) {
		put32(pcm32, static_cast<uint32_t>(s));
	}
	// The same levels scaled by 32768: 16384 is 0.5 and -8192 is -0.25.
	const std::string pcm = pcm16({16384, -8192, 0, -32768});
	std::string list;
	// Three bytes long, so it brings a padding byte in front of the data chunk.
	chunk(list, "LIST", "odd");

	const std::vector<float> expected = {0.5f, -0.25f, 0.0f, -1.0f};
	const std::vector<float> expectedFloat = {0.5f, -0.25f, 1.0f, -1.0f};
	// A data size of 0 or all ones is what a recorder leaves when it never fills the size in, and
	// the samples then run to the end of the file. In the last case the two extra bytes are half
	// of a 4-byte frame and must be dropped.
	const struct {
		const char *name;
		std::string file;
		const std::vector<float> &samples;
	} cases[] = {
	    {"pcm16", wavFile(fmtChunk(1, 2, 48000, 16, false), pcm), expected},
	    {"pcm16 extensible", wavFile(fmtChunk(1, 2, 48000, 16, true), pcm), expected},
	    {"pcm32", wavFile(fmtChunk(1, 2, 48000, 32, false), pcm32), expected},
	    {"float32", wavFile(fmtChunk(3, 2, 48000, 32, false), floats), expectedFloat},
	    {"float32 extensible", wavFile(fmtChunk(3, 2, 48000, 32, true), floats), expectedFloat},
	    {"odd chunk before data", wavFile(fmtChunk(1, 2, 48000, 16, false), pcm, list), expected},
	    {"size never written", wavFile(fmtChunk(1, 2, 48000, 16, false), pcm, "", 0), expected},
	    {"size all ones", wavFile(fmtChunk(1, 2, 48000, 16, false), pcm, "", 0xFFFFFFFF), expected},
	    {"partial last frame", wavFile(fmtChunk(1, 2, 48000, 16, false), pcm + "\x01\x02"), expected},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const TempDir dir;
		WavAudio audio;
		std::string error;
		ASSERT_TRUE(qxe2e::readWav(dir.write("a.wav", c.file), audio, error)) << error;
		EXPECT_EQ(audio.sampleRate, 48000u);
		EXPECT_EQ(audio.channels, 2u);
		EXPECT_EQ(audio.frames(), 2u);
		EXPECT_EQ(audio.samples, c.samples);
		// Samples are interleaved, so the second channel is made of entries 1 and 3.
		EXPECT_EQ(audio.channel(1), (std::vector<float>{c.samples[1], c.samples[3]}));
	}
}

TEST(WavReaderTest, RefusesWhatItCannotRead)
{
	const std::string pcm = pcm16({1, 2});
	// Eight-bit samples are well formed but not supported. With no channels a frame would have no
	// bytes, and data that comes before its format cannot be decoded.
	const struct {
		const char *name;
		std::string file;
	} cases[] = {
	    {"empty", ""},
	    {"not riff", "RIFX\0\0\0\0WAVE"},
	    {"no data chunk", "RIFF\4\0\0\0WAVE"},
	    {"eight-bit", wavFile(fmtChunk(1, 1, 8000, 8, false), "ab")},
	    {"no channels", wavFile(fmtChunk(1, 0, 48000, 16, false), pcm)},
	    {"data before fmt", std::string("RIFF\x0c\0\0\0WAVEdata\4\0\0\0", 20) + pcm},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const TempDir dir;
		WavAudio audio;
		std::string error;
		EXPECT_FALSE(qxe2e::readWav(dir.write("a.wav", c.file), audio, error));
		EXPECT_FALSE(error.empty());
	}
}

} // namespace
