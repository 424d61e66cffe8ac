#pragma once

// Planes of one small picture and one block of silence, and frame records that point into
// them in the layout the loopback accepts. For tests that push media; the records are valid
// as long as this object.

#include <cstdint>
#include <vector>

#include "qxrtc/media_frames.h"
#include "qxrtc/video_frame_layout.h"

namespace qxtest {

class MediaRecords {
public:
	static constexpr int32_t kWidth = 64;
	static constexpr int32_t kHeight = 36;
	static constexpr int32_t kSamplesPerBlock = 1024;
	// Every plane has room for rows this long, so a test may widen the strides.
	static constexpr int32_t kPlaneRowRoom = 256;

	RtcVideoFrame i420(uint64_t timestamp) const { return video(qxrtc::kVideoFormatI420, timestamp); }
	RtcVideoFrame nv12(uint64_t timestamp) const { return video(qxrtc::kVideoFormatNV12, timestamp); }

	RtcAudioFrame audio(uint64_t timestamp) const
	{
		RtcAudioFrame record{};
		record.format = qxrtc::kAudioFormatS16Interleaved;
		record.samplesPerChannel = kSamplesPerBlock;
		record.bytesPerSample = 2;
		record.channels = 2;
		record.sampleRate = 48000;
		record.data = samples.data();
		record.timestamp = timestamp;
		return record;
	}

private:
	RtcVideoFrame video(int32_t format, uint64_t timestamp) const
	{
		const qxrtc::VideoFrameLayout &layout = *qxrtc::videoFrameLayoutOf(format);
		RtcVideoFrame record{};
		record.format = format;
		record.width = kWidth;
		record.height = kHeight;
		record.strideY = layout.rowBytes(0, kWidth);
		record.dataY = y.data();
		record.strideU = layout.rowBytes(1, kWidth);
		record.dataU = u.data();
		if (layout.planes > 2) {
			record.strideV = layout.rowBytes(2, kWidth);
			record.dataV = v.data();
		}
		record.timestamp = timestamp;
		return record;
	}

	std::vector<uint8_t> y = std::vector<uint8_t>(kPlaneRowRoom * kHeight, 16);
	std::vector<uint8_t> u = std::vector<uint8_t>(kPlaneRowRoom * kHeight, 128);
	std::vector<uint8_t> v = std::vector<uint8_t>(kPlaneRowRoom * kHeight, 128);
	std::vector<uint8_t> samples = std::vector<uint8_t>(kSamplesPerBlock * 2 * 2, 0);
};

} // namespace qxtest
