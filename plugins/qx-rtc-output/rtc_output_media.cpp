// The host's raw frames on their way to the publisher: each becomes a frame record on the
// stack that points into the host's buffers. Runs on the host's media threads.

#include "rtc_output.h"

#include <cstddef>
#include <optional>

#include "publisher/qx_rtc_publisher.h"
#include "qxrtc/media_frames.h"
#include "qxrtc/video_frame_layout.h"

// Video and audio callbacks wrap the host's buffers in a record and push it to the publisher
// within the same call. The video path looks up the plane layout first and drops the frame if the
// pixel format has none. Size and format come from the last configuration, not from the frame.
void RtcOutput::onRawVideo(video_data *frame)
{
	const std::optional<int32_t> format = recordFormatOf(pixelFormat);
	const qxrtc::VideoFrameLayout *layout = format ? qxrtc::videoFrameLayoutOf(*format) : nullptr;
	if (!layout) {
		return;
	}
	RtcVideoFrame record{};
	record.format = layout->format;
	record.width = static_cast<int32_t>(width);
	record.height = static_cast<int32_t>(height);
	record.timestamp = frame->timestamp;
	// The order matches the host's plane indexes. NV12 fills only the first two, leaving `dataV`
	// null and `strideV` 0 from the zeroed record.
	const uint8_t **const planes[] = {&record.dataY, &record.dataU, &record.dataV};
	int32_t *const strides[] = {&record.strideY, &record.strideU, &record.strideV};
	for (int plane = 0; plane < layout->planes; ++plane) {
		const auto index = static_cast<std::size_t>(plane);
		*planes[index] = frame->data[index];
		*strides[index] = static_cast<int32_t>(frame->linesize[index]);
	}
	if (publisher) {
		publisher->pushVideoFrame(&record);
	}
}

void RtcOutput::onRawAudio(audio_data *frames)
{
	// Interleaved stereo lies wholly in plane 0: 1024 samples × 2 channels × 2 bytes is 4096
	// bytes.
	const RtcAudioFrame record{
	    .format = qxrtc::kAudioFormatS16Interleaved,
	    .samplesPerChannel = kAudioSamplesPerCall,
	    .bytesPerSample = static_cast<int32_t>(get_audio_bytes_per_channel(kAudioConversion.format)),
	    .channels = static_cast<int32_t>(get_audio_channels(kAudioConversion.speakers)),
	    .sampleRate = static_cast<int32_t>(kAudioConversion.samples_per_sec),
	    .unused = {},
	    .data = frames->data[0],
	    .timestamp = frames->timestamp,
	};
	if (publisher) {
		publisher->pushAudioFrame(&record);
	}
}
