#pragma once

#include <cstdint>

#include "qxrtc/media_frames.h"

namespace qxrtc {

// How the planes of a video record's format are laid out: the one table that the output
// filling a record, a library checking one, and a reader converting one all follow.
//
// Plane 0 is luma at full size. The chroma planes are subsampled by 2 in both directions,
// rounding up, so an odd size has one more chroma sample than half of it. With
// `interleavedChroma` plane 1 holds U and V side by side (two bytes per chroma sample) and
// there is no plane 2.
struct VideoFrameLayout {
	int32_t format;
	int planes;
	bool interleavedChroma;

	// Bytes of one row of `plane` for a frame `width` pixels wide, and its number of rows.
	constexpr int32_t rowBytes(int plane, int32_t width) const
	{
		if (plane == 0) {
			return width;
		}
		return interleavedChroma ? 2 * chromaSize(width) : chromaSize(width);
	}
	constexpr int32_t rows(int plane, int32_t height) const { return plane == 0 ? height : chromaSize(height); }

	static constexpr int32_t chromaSize(int32_t luma) { return (luma + 1) / 2; }
};

inline constexpr VideoFrameLayout kVideoFrameLayouts[] = {
    {kVideoFormatI420, 3, false},
    {kVideoFormatNV12, 2, true},
};

// The layout of a record's `format`; null for a format that is not in the table.
constexpr const VideoFrameLayout *videoFrameLayoutOf(int32_t format)
{
	for (const VideoFrameLayout &layout : kVideoFrameLayouts) {
		if (layout.format == format) {
			return &layout;
		}
	}
	return nullptr;
}

} // namespace qxrtc
