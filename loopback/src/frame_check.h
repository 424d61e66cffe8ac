#pragma once

#include <optional>

#include "qxrtc/media_frames.h"
#include "qxrtc_loopback/loopback_control.h"

namespace qxrtc_loopback::detail {

// Limits of a record the loopback accepts.
inline constexpr int32_t kMaxVideoDimension = 8192;
inline constexpr int32_t kMaxSamplesPerChannel = 8192;
inline constexpr int32_t kMinSampleRate = 8000;
inline constexpr int32_t kMaxSampleRate = 192000;

// One plane of a video record, numbered as qxrtc::VideoFrameLayout numbers them.
struct FramePlane {
	const uint8_t *data;
	int32_t stride;
};
FramePlane framePlane(const RtcVideoFrame &frame, int plane);

// Checks a record field by field, reading only the record itself (never the memory it
// points to). Returns why it cannot be read, or nothing when it is good. A good record's
// planes hold at least `stride * rows` bytes by the caller's contract; that is the one
// thing no check can see.
std::optional<RejectReason> checkVideoFrame(const RtcVideoFrame *frame);
std::optional<RejectReason> checkAudioFrame(const RtcAudioFrame *frame);

} // namespace qxrtc_loopback::detail
