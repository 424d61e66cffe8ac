#include "bare_encode.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <random>

#include "media_encoding.h"
#include "raw_buffers.h"

namespace qxbench {

BareEncode::BareEncode(qxrtc_janus::VideoCodec codec, int32_t width, int32_t height, int32_t frameRate) : fps(frameRate)
{
	std::random_device random;
	const std::string sink = " ! fakesink sync=false async=false ";
	const std::string description = qxrtc_janus::appSourceDescription("video") + " ! " +
					qxrtc_janus::videoEncodeDescription(codec, random()) + sink +
					qxrtc_janus::appSourceDescription("audio") + " ! " +
					qxrtc_janus::audioEncodeDescription(random()) + sink;
	GError *parseError = nullptr;
	pipeline = gst_parse_launch(description.c_str(), &parseError);
	if (!pipeline || parseError) {
		failure = std::string("the bare pipeline could not be made: ") +
			  (parseError ? parseError->message : "unknown element");
		g_clear_error(&parseError);
		return;
	}
	videoSource = gst_bin_get_by_name(GST_BIN(pipeline), "video");
	audioSource = gst_bin_get_by_name(GST_BIN(pipeline), "audio");
	// As the library's setVideoProfile and its feeder set them.
	GstCaps *size =
	    gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
	if (GstElement *videoSize = gst_bin_get_by_name(GST_BIN(pipeline), "videosize")) {
		g_object_set(videoSize, "caps", size, nullptr);
		gst_object_unref(videoSize);
	}
	gst_caps_unref(size);
	if (GstElement *encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder")) {
		if (codec == qxrtc_janus::VideoCodec::kVp8) {
			g_object_set(encoder, "threads", qxrtc_janus::vp8EncoderThreads(width, height), nullptr);
		}
		gst_object_unref(encoder);
	}
	GstCaps *videoCaps =
	    gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width, "height",
				G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, fps, 1, nullptr);
	gst_app_src_set_caps(GST_APP_SRC(videoSource), videoCaps);
	gst_caps_unref(videoCaps);
	GstCaps *audioCaps =
	    gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
				"rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr);
	gst_app_src_set_caps(GST_APP_SRC(audioSource), audioCaps);
	gst_caps_unref(audioCaps);
	if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
		failure = "the bare pipeline would not play";
	}
}

BareEncode::~BareEncode()
{
	if (!pipeline) {
		return;
	}
	gst_element_set_state(pipeline, GST_STATE_NULL);
	if (videoSource) {
		gst_object_unref(videoSource);
	}
	if (audioSource) {
		gst_object_unref(audioSource);
	}
	gst_object_unref(pipeline);
}

void BareEncode::pushVideo(const RtcVideoFrame &frame)
{
	if (!failure.empty()) {
		return;
	}
	if (!videoStarted) {
		videoStarted = true;
		firstVideo = frame.timestamp;
	}
	GstBuffer *buffer = i420Buffer(frame);
	GST_BUFFER_PTS(buffer) = frame.timestamp - firstVideo;
	GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(GST_SECOND, 1, fps);
	gst_app_src_push_buffer(GST_APP_SRC(videoSource), buffer);
}

void BareEncode::pushAudio(const RtcAudioFrame &block)
{
	if (!failure.empty()) {
		return;
	}
	if (!audioStarted) {
		audioStarted = true;
		firstAudio = block.timestamp;
	}
	const size_t bytes = static_cast<size_t>(block.samplesPerChannel) * static_cast<size_t>(block.channels) * 2;
	GstBuffer *buffer = gst_buffer_new_memdup(block.data, bytes);
	GST_BUFFER_PTS(buffer) = block.timestamp - firstAudio;
	GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(GST_SECOND, block.samplesPerChannel, block.sampleRate);
	gst_app_src_push_buffer(GST_APP_SRC(audioSource), buffer);
}

} // namespace qxbench
