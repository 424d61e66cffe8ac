#pragma once

#include <cstdint>
#include <string>

#include "janus_settings.h"
#include "qxrtc/media_frames.h"
#include "qxrtc_glib/gst_owned.h"

namespace qxbench {

// The least a publisher of raw frames can do: the library's own encode (media_encoding.h) from
// appsrc to the payloaders, into fakesinks - no pool, no feeder threads, no WebRTC. Pushes
// copy the record into a buffer and block while the encoder is behind.
class BareEncode {
public:
	BareEncode(qxrtc_janus::VideoCodec codec, int32_t width, int32_t height, int32_t fps);
	BareEncode(const BareEncode &) = delete;
	BareEncode &operator=(const BareEncode &) = delete;
	~BareEncode();

	// Empty once playing, else why not.
	const std::string &error() const { return failure; }

	// I420 frames of the size given; one thread each.
	void pushVideo(const RtcVideoFrame &frame);
	void pushAudio(const RtcAudioFrame &block);

private:
	qxrtc_glib::Owned<GstElement> pipeline;
	qxrtc_glib::Owned<GstElement> videoSource;
	qxrtc_glib::Owned<GstElement> audioSource;
	const int32_t fps;
	std::string failure;
	// Each the first timestamp of its track's pushing thread.
	uint64_t firstVideo = 0;
	uint64_t firstAudio = 0;
	bool videoStarted = false;
	bool audioStarted = false;
};

} // namespace qxbench
