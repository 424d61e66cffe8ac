#pragma once

#include "qxrtc/media_frames.h"

typedef struct _GstBuffer GstBuffer;

namespace qxbench {

// A new buffer holding an I420 record's three planes, each at the record's stride, as the
// bare pipelines' appsrc caps describe them. No timestamps set.
GstBuffer *i420Buffer(const RtcVideoFrame &frame);

} // namespace qxbench
