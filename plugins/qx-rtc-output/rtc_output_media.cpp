// The host's raw frames on their way to the publisher: each becomes a frame record on the
// stack that points into the host's buffers. Runs on the host's media threads.

#include "rtc_output.h"

#include "publisher/qx_rtc_publisher.h"
#include "qxrtc/media_frames.h"

namespace {

constexpr int32_t kPixelFormatI420 = 0;
constexpr int32_t kPixelFormatNV12 = 23;

// Fixed by what `start` asks of the host: 48000 Hz, 16-bit, stereo, and the host's block of
// 1024 frames per call.
constexpr int32_t kAudioSamplesPerCall = 1024;
constexpr int32_t kAudioBytesPerSample = 2;
constexpr int32_t kAudioChannels = 2;
constexpr int32_t kAudioSampleRate = 48000;

} // namespace

void RtcOutput::onRawVideo(video_data *frame)
{
	RtcVideoFrame record{};
	record.width = static_cast<int32_t>(width);
	record.height = static_cast<int32_t>(height);
	record.timestamp = frame->timestamp;
	switch (pixelFormat) {
	case kPixelFormatI420:
		record.format = qxrtc::kVideoFormatI420;
		record.dataY = frame->data[0];
		record.dataU = frame->data[1];
		record.dataV = frame->data[2];
		record.strideY = static_cast<int32_t>(frame->linesize[0]);
		record.strideU = static_cast<int32_t>(frame->linesize[1]);
		record.strideV = static_cast<int32_t>(frame->linesize[2]);
		break;
	case kPixelFormatNV12:
		record.format = qxrtc::kVideoFormatNV12;
		record.dataY = frame->data[0];
		record.dataU = frame->data[1];
		record.strideY = static_cast<int32_t>(frame->linesize[0]);
		record.strideU = static_cast<int32_t>(frame->linesize[1]);
		break;
	default:
		return;
	}
	record.reserved = 0;
	if (publisher) {
		publisher->pushVideoFrame(&record);
	}
}

void RtcOutput::onRawAudio(audio_data *frames)
{
	RtcAudioFrame record{};
	record.format = qxrtc::kAudioFormatS16Interleaved;
	record.samplesPerChannel = kAudioSamplesPerCall;
	record.bytesPerSample = kAudioBytesPerSample;
	record.channels = kAudioChannels;
	record.sampleRate = kAudioSampleRate;
	record.data = frames->data[0];
	record.timestamp = frames->timestamp;
	if (publisher) {
		publisher->pushAudioFrame(&record);
	}
}
