/*
 * Writes small files into a temporary directory and checks what readRoomSummary and readPngSize
 * make of them. Good input must fill the output arguments, and a bad summary must also leave an
 * error text.
 */
#include "room_summary.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using qxe2e::RoomSummary;
using qxe2e::TempDir;

// Video and audio carry different counts and timestamps, so reading one section for the other
// would show. The last video timestamp, 2966667666, is above the signed 32-bit limit of 2147483647
// and would not survive a narrower type.
constexpr const char *kSummary = R"({
  "room": "loopback-room-3",
  "video": {"accepted": 90, "rejected": 1, "rejectedBy": {"bad-size": 1}, "firstTimestamp": 1000,
            "lastTimestamp": 2966667666, "recorded": 88, "droppedFromRecording": 2, "formats": [3],
            "sizes": [[320, 240]]},
  "audio": {"accepted": 140, "rejected": 0, "rejectedBy": {}, "firstTimestamp": 900,
            "lastTimestamp": 2980000000, "recorded": 140, "droppedFromRecording": 0,
            "formats": [{"sampleRate": 48000, "channels": 2}]}
})";

TEST(RoomSummaryTest, ReadsTheLoopbackSummary)
{
	const TempDir dir;
	RoomSummary summary;
	std::string error;
	ASSERT_TRUE(qxe2e::readRoomSummary(dir.write("room.json", kSummary), summary, error)) << error;
	EXPECT_EQ(summary.room, "loopback-room-3");
	EXPECT_EQ(summary.video.accepted, 90);
	EXPECT_EQ(summary.video.rejected, 1);
	EXPECT_EQ(summary.video.firstTimestamp, 1000u);
	EXPECT_EQ(summary.video.lastTimestamp, 2966667666u);
	EXPECT_EQ(summary.video.recorded, 88);
	EXPECT_EQ(summary.video.droppedFromRecording, 2);
	EXPECT_EQ(summary.videoFormats, std::vector<int32_t>{3});
	EXPECT_EQ(summary.audio.accepted, 140);
	EXPECT_EQ(summary.audio.firstTimestamp, 900u);
}

TEST(RoomSummaryTest, RefusesOtherFiles)
{
	// The second case is valid JSON, so its refusal has to come from the absent video section and
	// not from the parser.
	const struct {
		const char *name;
		const char *text;
	} cases[] = {{"not json", "{room"}, {"no video", R"({"room": "r", "audio": {}})"}, {"empty", ""}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const TempDir dir;
		RoomSummary summary;
		std::string error;
		EXPECT_FALSE(qxe2e::readRoomSummary(dir.write("room.json", c.text), summary, error));
		EXPECT_FALSE(error.empty());
	}
}

TEST(RoomSummaryTest, ReadsPngSize)
{
	const TempDir dir;
	// Signature, IHDR length and type, width 320, height 240, then the rest of IHDR.
	static constexpr char kHeader[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x40\0\0\0\xf0\x08\x02\0\0\0";
	// The length is passed because the header contains zero bytes, at which a plain C string would
	// end; the -1 drops the literal's own terminator. PNG numbers are big-endian: 01 40 is 256 +
	// 64 = 320, and f0 is 240.
	const std::string png(kHeader, sizeof kHeader - 1);
	uint32_t width = 0;
	uint32_t height = 0;
	ASSERT_TRUE(qxe2e::readPngSize(dir.write("a.png", png), width, height));
	EXPECT_EQ(width, 320u);
	EXPECT_EQ(height, 240u);
	// Long enough to hold a size, so it is the wrong signature that gets it refused.
	EXPECT_FALSE(qxe2e::readPngSize(dir.write("b.png", "GIF89a and more bytes than needed"), width, height));
}

} // namespace
