#include "frame_check.h"

namespace qxrtc_loopback::detail {

std::optional<RejectReason> checkVideoFrame(const RtcVideoFrame *frame)
{
	if (!frame) {
		return RejectReason::kNullRecord;
	}
	const RtcVideoFrame &f = *frame;
	if (f.format != qxrtc::kVideoFormatI420 && f.format != qxrtc::kVideoFormatNV12) {
		return RejectReason::kBadFormat;
	}
	if (f.width <= 0 || f.height <= 0 || f.width > kMaxVideoDimension || f.height > kMaxVideoDimension) {
		return RejectReason::kBadSize;
	}
	const int32_t chromaWidth = chromaDimension(f.width);
	if (f.format == qxrtc::kVideoFormatI420) {
		if (!f.dataY || !f.dataU || !f.dataV) {
			return RejectReason::kNullPlane;
		}
		if (f.strideY < f.width || f.strideU < chromaWidth || f.strideV < chromaWidth) {
			return RejectReason::kShortStride;
		}
	} else {
		if (!f.dataY || !f.dataU) {
			return RejectReason::kNullPlane;
		}
		if (f.strideY < f.width || f.strideU < 2 * chromaWidth) {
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
	// For example, 480 samples at 48000 pass, while 0 samples or a rate of 7999 do not.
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
