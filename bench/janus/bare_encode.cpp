/*
 * Feeds raw frames from the caller's threads into a GStreamer pipeline of two separate chains,
 * each an appsrc, an encoder and a fakesink. The constructor builds the pipeline from text,
 * configures it and starts it. What goes wrong there is kept in `failure`, and while that is not
 * empty both push methods drop what they are given. Each track counts its buffer times from its
 * own first frame, so both start at zero.
 */
#include "bare_encode.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <random>

#include "media_encoding.h"
#include "raw_buffers.h"

namespace qxbench {

using qxrtc_glib::Owned;

BareEncode::BareEncode(qxrtc_janus::VideoCodec codec, int32_t width, int32_t height, int32_t frameRate) : fps(frameRate)
{
	std::random_device random;
	// `sync=false` lets the sinks discard buffers without waiting for the clock, so the encoder
	// sets the pace; `async=false` lets the pipeline reach PLAYING before any buffer has arrived.
	const std::string sink = " ! fakesink sync=false async=false ";
	const std::string description = qxrtc_janus::appSourceDescription("video") + " ! " +
					qxrtc_janus::videoEncodeDescription(codec, random()) + sink +
					qxrtc_janus::appSourceDescription("audio") + " ! " +
					qxrtc_janus::audioEncodeDescription(random()) + sink;
	qxrtc_glib::OwnedError parseError;
	pipeline = Owned<GstElement>::refSink(gst_parse_launch(description.c_str(), parseError.out()));
	// gst_parse_launch can return a partly built pipeline together with an error, so either sign
	// counts as failure.
	if (!pipeline || parseError) {
		failure = std::string("the bare pipeline could not be made: ") +
			  (parseError ? parseError->message : "unknown element");
		pipeline.reset();
		return;
	}
	GstBin *const bin = GST_BIN(pipeline.get());
	videoSource = Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "video"));
	audioSource = Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "audio"));
	// As the library's setVideoProfile and its feeder set them.
	const auto size = Owned<GstCaps>::adopt(
	    gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr));
	if (const auto videoSize = Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "videosize"))) {
		g_object_set(videoSize.get(), "caps", size.get(), nullptr);
	}
	if (const auto encoder = Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "encoder"))) {
		// `threads` is set for VP8 alone; another codec's encoder need not have that property.
		if (codec == qxrtc_janus::VideoCodec::kVp8) {
			g_object_set(encoder.get(), "threads", qxrtc_janus::vp8EncoderThreads(width, height), nullptr);
		}
	}
	const auto videoCaps = Owned<GstCaps>::adopt(
	    gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width, "height",
				G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, fps, 1, nullptr));
	gst_app_src_set_caps(GST_APP_SRC(videoSource.get()), videoCaps.get());
	const auto audioCaps = Owned<GstCaps>::adopt(
	    gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
				"rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr));
	gst_app_src_set_caps(GST_APP_SRC(audioSource.get()), audioCaps.get());
	// Only FAILURE counts: a state change may also be reported as still under way.
	if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
		failure = "the bare pipeline would not play";
	}
}

BareEncode::~BareEncode()
{
	if (!pipeline) {
		return;
	}
	// An element must be back in NULL before its last reference goes; this also stops the
	// streaming threads.
	gst_element_set_state(pipeline.get(), GST_STATE_NULL);
	videoSource.reset();
	audioSource.reset();
	pipeline.reset();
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
	// In nanoseconds: 30 frames a second give 33333333.
	GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(GST_SECOND, 1, fps);
	// The appsrc takes over the buffer, so it is not released here.
	gst_app_src_push_buffer(GST_APP_SRC(videoSource.get()), buffer);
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
	// Two bytes for each S16LE sample: 480 samples of 2 channels make 1920 bytes, which at 48000
	// Hz last 10 ms.
	const size_t bytes = static_cast<size_t>(block.samplesPerChannel) * static_cast<size_t>(block.channels) * 2;
	GstBuffer *buffer = gst_buffer_new_memdup(block.data, bytes);
	GST_BUFFER_PTS(buffer) = block.timestamp - firstAudio;
	GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(GST_SECOND, block.samplesPerChannel, block.sampleRate);
	gst_app_src_push_buffer(GST_APP_SRC(audioSource.get()), buffer);
}

} // namespace qxbench
