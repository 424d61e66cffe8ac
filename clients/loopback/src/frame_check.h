#pragma once

#include <optional>

#include "qxrtc/media_frames.h"
#include "qxrtc_loopback/loopback_control.h"
#include "qxrtc_common/frame_plane.h"
#include "qxrtc_common/recorder.h"

namespace qxrtc_loopback::detail {

// Limits of a record the loopback accepts.
inline constexpr int32_t kMaxVideoDimension = 8192;
inline constexpr int32_t kMaxSamplesPerChannel = qxrtc_common::RoomRecording::kMaxAudioSamplesPerChannel;
inline constexpr int32_t kMinSampleRate = 8000;
inline constexpr int32_t kMaxSampleRate = 192000;

using qxrtc_common::framePlane;

// Checks a record field by field, reading only the record itself (never the memory it
// points to). Returns why it cannot be read, or nothing when it is good. A good record's
// planes hold at least `stride * rows` bytes by the caller's contract; that is the one
// thing no check can see.
std::optional<RejectReason> checkVideoFrame(const RtcVideoFrame *frame);
std::optional<RejectReason> checkAudioFrame(const RtcAudioFrame *frame);

} // namespace qxrtc_loopback::detail
