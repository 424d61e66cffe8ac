/*
 * Tests a video or audio record and returns the first reason to reject it, or nothing when it
 * passes. The order matters: the pointer comes before the fields, and the format before the
 * planes, whose number and row sizes depend on it. Only the description is examined, not the
 * samples or pixels.
 */
#include "frame_check.h"

#include "qxrtc/video_frame_layout.h"

namespace qxrtc_loopback::detail {

std::optional<RejectReason> checkVideoFrame(const RtcVideoFrame *frame)
{
	if (!frame) {
		return RejectReason::kNullRecord;
	}
	const RtcVideoFrame &f = *frame;
	const qxrtc::VideoFrameLayout *layout = qxrtc::videoFrameLayoutOf(f.format);
	if (!layout) {
		return RejectReason::kBadFormat;
	}
	if (f.width <= 0 || f.height <= 0 || f.width > kMaxVideoDimension || f.height > kMaxVideoDimension) {
		return RejectReason::kBadSize;
	}
	// Pointers of all planes come before any stride, so a frame with both faults reports
	// kNullPlane.
	for (int plane = 0; plane < layout->planes; ++plane) {
		if (!framePlane(f, plane).data) {
			return RejectReason::kNullPlane;
		}
	}
	for (int plane = 0; plane < layout->planes; ++plane) {
		if (framePlane(f, plane).stride < layout->rowBytes(plane, f.width)) {
			return RejectReason::kShortStride;
		}
	}
	return std::nullopt;
}

std::optional<RejectReason> checkAudioFrame(const RtcAudioFrame *frame)
{
	if (!frame) {
		return RejectReason::kNullRecord;
	}
	const RtcAudioFrame &f = *frame;
	if (f.format != qxrtc::kAudioFormatS16Interleaved) {
		return RejectReason::kBadFormat;
	}
	if (f.bytesPerSample != 2 || f.channels != 2) {
		return RejectReason::kBadSampleShape;
	}
	// Both limits of the sample rate are themselves accepted, and a bad rate shares kBadSize with
	// a bad sample count.
	if (f.samplesPerChannel <= 0 || f.samplesPerChannel > kMaxSamplesPerChannel || f.sampleRate < kMinSampleRate ||
	    f.sampleRate > kMaxSampleRate) {
		return RejectReason::kBadSize;
	}
	if (!f.data) {
		return RejectReason::kNullPlane;
	}
	return std::nullopt;
}

} // namespace qxrtc_loopback::detail
