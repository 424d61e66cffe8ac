#pragma once

// What a recording's summary ("<room>.json") tells of a room's media: per track the records
// accepted and rejected (with the reasons), their first and last timestamps, how many were
// recorded and how many the writer could not take, and the shapes seen.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace qxrtc_common {

// Why a pushed record was rejected. A rejected record is never read past what told the
// library it was bad.
enum class RejectReason {
	kNullRecord,
	kBadFormat,      // video format not 0 or 3; audio format not 0
	kBadSize,        // width/height not positive or over 8192 (odd sizes are good); sample count/rate out of range
	kNullPlane,      // a plane the format uses is null; audio data null
	kShortStride,    // a line size smaller than the plane's row
	kBadSampleShape, // audio not 2 bytes per sample, 2 channels
};
inline constexpr int kRejectReasonCount = 6;

struct TrackStats {
	int64_t accepted = 0;
	int64_t rejected = 0;
	std::array<int64_t, kRejectReasonCount> rejectedBy{}; // indexed by RejectReason
	uint64_t firstTimestamp = 0;                          // of the first accepted record; 0 if none
	uint64_t lastTimestamp = 0;                           // of the last accepted record; 0 if none
	int64_t recorded = 0;                                 // accepted records written to the recording
	int64_t droppedFromRecording = 0;                     // accepted records the writer could not take
};

struct MediaStats {
	TrackStats video;
	TrackStats audio;
	// Distinct values seen in accepted records, in order of first appearance.
	std::vector<int32_t> videoFormats;
	std::vector<std::pair<int32_t, int32_t>> videoSizes;   // width, height
	std::vector<std::pair<int32_t, int32_t>> audioFormats; // sample rate, channels
};

} // namespace qxrtc_common
