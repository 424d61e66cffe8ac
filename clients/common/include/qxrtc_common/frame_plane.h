#pragma once

#include <cstdint>

#include "qxrtc/media_frames.h"

namespace qxrtc_common {

// One plane of a video record, numbered as qxrtc::VideoFrameLayout numbers them.
struct FramePlane {
	const uint8_t *data;
	int32_t stride;
};
FramePlane framePlane(const RtcVideoFrame &frame, int plane);

} // namespace qxrtc_common
