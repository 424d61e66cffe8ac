/*
 * Packs a frame's separate planes back to back, row padding included, into one new GstBuffer that
 * the caller owns.
 */
#include "raw_buffers.h"

#include <cstring>

#include <gst/gst.h>

namespace qxbench {

GstBuffer *i420Buffer(const RtcVideoFrame &frame)
{
	const auto luma = static_cast<size_t>(frame.strideY) * static_cast<size_t>(frame.height);
	// Sizes U and V alike, so both must share strideU: 1280x720 with strides 1280 and 640 gives
	// 921600 luma bytes and 230400 per chroma plane.
	const auto chroma = static_cast<size_t>(frame.strideU) * static_cast<size_t>(frame.height / 2);
	GstBuffer *buffer = gst_buffer_new_allocate(nullptr, luma + 2 * chroma, nullptr);
	GstMapInfo map;
	gst_buffer_map(buffer, &map, GST_MAP_WRITE);
	std::memcpy(map.data, frame.dataY, luma);
	std::memcpy(map.data + luma, frame.dataU, chroma);
	std::memcpy(map.data + luma + chroma, frame.dataV, chroma);
	gst_buffer_unmap(buffer, &map);
	return buffer;
}

} // namespace qxbench
