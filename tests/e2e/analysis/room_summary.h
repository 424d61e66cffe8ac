#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxe2e {

// One track of the loopback room's JSON summary ("<roomId>.json").
struct TrackSummary {
	int64_t accepted = 0;
	int64_t rejected = 0;
	uint64_t firstTimestamp = 0;
	uint64_t lastTimestamp = 0;
	int64_t recorded = 0;
	int64_t droppedFromRecording = 0;
};

struct RoomSummary {
	std::string room;
	TrackSummary video;
	TrackSummary audio;
	std::vector<int32_t> videoFormats;
};

// Reads the summary the loopback wrote; false with a reason in `error` when the file is
// missing or not such a summary.
bool readRoomSummary(const std::string &path, RoomSummary &summary, std::string &error);

// Width and height from a PNG file's header; false when it is not a PNG file.
bool readPngSize(const std::string &path, uint32_t &width, uint32_t &height);

} // namespace qxe2e
