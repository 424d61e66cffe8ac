/*
 * Writes small YUV4MPEG2 files and reads them back with Y4mReader, checking the header, the planes
 * and above all the difference between a normal end and damage. In both cases next() returns
 * false, but only damage makes ok() false and fills error().
 */
#include "y4m_reader.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qxe2e::TempDir;
using qxe2e::Y4mFrame;
using qxe2e::Y4mReader;

std::string frameBytes(size_t size, char fill)
{
	return "FRAME\n" + std::string(size, fill);
}

TEST(Y4mReaderTest, ReadsFramesOfEachLayout)
{
	// The height of 3 is odd on purpose: 4:2:0 chroma rounds up to 3x2, while 4:2:2 keeps the full
	// height with 3x3. The XYSCSS token must be ignored, and "420paldv" is accepted by its prefix.
	const struct {
		const char *colorTag;
		const char *expectedSpace;
		uint32_t chromaWidth;
		uint32_t chromaHeight;
	} cases[] = {
	    {"", "420jpeg", 3, 2},
	    {" C420jpeg", "420jpeg", 3, 2},
	    {" C420mpeg2 XYSCSS=420MPEG2", "420mpeg2", 3, 2},
	    {" C420paldv", "420paldv", 3, 2},
	    {" C422", "422", 3, 3},
	    {" C444", "444", 6, 3},
	    {" Cmono", "mono", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.colorTag);
		const TempDir dir;
		const size_t chroma = static_cast<size_t>(c.chromaWidth) * c.chromaHeight;
		std::string file = std::string("YUV4MPEG2 W6 H3 F30000:1001 Ip A1:1") + c.colorTag + "\n";
		// 18 luma bytes are 6 * 3. Each plane has its own letter, so a plane read from the wrong
		// place shows up.
		file += "FRAME\n" + std::string(18, 'a') + std::string(chroma, 'b') + std::string(chroma, 'c');
		// A frame line may carry parameters after a space.
		file += "FRAME Ixyz\n" + std::string(18, 'd') + std::string(chroma, 'e') + std::string(chroma, 'f');
		Y4mReader reader(dir.write("v.y4m", file));
		ASSERT_TRUE(reader.ok()) << reader.error();
		EXPECT_EQ(reader.header().width, 6u);
		EXPECT_EQ(reader.header().height, 3u);
		EXPECT_EQ(reader.header().fpsNumerator, 30000u);
		EXPECT_EQ(reader.header().fpsDenominator, 1001u);
		EXPECT_EQ(reader.header().colorSpace, c.expectedSpace);

		Y4mFrame frame;
		ASSERT_TRUE(reader.next(frame)) << reader.error();
		EXPECT_EQ(frame.y, std::vector<uint8_t>(18, 'a'));
		EXPECT_EQ(frame.u, std::vector<uint8_t>(chroma, 'b'));
		EXPECT_EQ(frame.v, std::vector<uint8_t>(chroma, 'c'));
		EXPECT_EQ(frame.chromaWidth, c.chromaWidth);
		EXPECT_EQ(frame.chromaHeight, c.chromaHeight);
		// Reuses `frame`, so the second read has to replace the first one's planes.
		ASSERT_TRUE(reader.next(frame)) << reader.error();
		EXPECT_EQ(frame.y, std::vector<uint8_t>(18, 'd'));
		EXPECT_FALSE(reader.next(frame));
		EXPECT_TRUE(reader.ok()) << reader.error();
	}
}

TEST(Y4mReaderTest, RefusesDamagedFiles)
{
	// A 4x2 frame takes 8 luma bytes and two 2x1 chroma planes, 12 in all, so 11 bytes are one
	// short.
	const std::string header = "YUV4MPEG2 W4 H2 F30:1 C420jpeg\n";
	const struct {
		const char *name;
		std::string file;
		// Tells whether the constructor already succeeds; where it does, the damage must come out
		// in next().
		bool headerOk;
	} cases[] = {
	    {"empty", "", false},
	    {"not y4m", "RIFF....WAVE\n", false},
	    {"no newline", "YUV4MPEG2 W4 H2", false},
	    {"zero width", "YUV4MPEG2 W0 H2 F30:1\n", false},
	    {"huge height", "YUV4MPEG2 W4 H99999 F30:1\n", false},
	    {"bad number", "YUV4MPEG2 W4x H2 F30:1\n", false},
	    {"zero rate denominator", "YUV4MPEG2 W4 H2 F30:0\n", false},
	    {"unknown colour space", "YUV4MPEG2 W4 H2 F30:1 C411\n", false},
	    {"cut-off frame", header + frameBytes(11, 'x'), true},
	    {"cut-off frame header", header + frameBytes(12, 'x') + "FRA", true},
	    {"not a frame", header + "FRAMEX\n" + std::string(12, 'x'), true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const TempDir dir;
		Y4mReader reader(dir.write("v.y4m", c.file));
		EXPECT_EQ(reader.ok(), c.headerOk) << reader.error();
		Y4mFrame frame;
		// Reads past the good frames, as the cut-off frame header comes after one complete frame.
		// If the header failed, the first call already returns false.
		while (reader.next(frame)) {
		}
		EXPECT_FALSE(reader.ok());
		EXPECT_FALSE(reader.error().empty());
	}
}

TEST(Y4mReaderTest, MissingFileIsAnError)
{
	const TempDir dir;
	// The constructor does not throw for a file it cannot open, so callers have to ask ok().
	const Y4mReader reader(dir.file("absent.y4m"));
	EXPECT_FALSE(reader.ok());
}

} // namespace
