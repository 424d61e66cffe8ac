#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "janus_settings.h"
#include "qxrtc/media_frames.h"
#include "qxrtc_glib/main_loop.h"

namespace qxbench {

// The least a WebRTC publisher of raw frames into Janus can do, as the latency's baseline:
// the library's own encode (media_encoding.h) from appsrcs that stamp each buffer with the
// running time of its push, into a webrtcbin, with signalling of its own over a JanusConnection
// (a room of its own, join, publish, trickle). No pool, no feeder threads, no mapping of the
// records' timestamps. Its own main loop thread; the pushes come from the feed's threads and
// block while the encoder is behind.
class BarePublisher {
public:
	BarePublisher(qxrtc_janus::VideoCodec codec, int32_t width, int32_t height, int32_t fps);
	BarePublisher(const BarePublisher &) = delete;
	BarePublisher &operator=(const BarePublisher &) = delete;
	// Ends the media and the session.
	~BarePublisher();

	// Creates room `name` in the sandbox's Janus, joins it and publishes into it; true once Janus
	// says it receives audio and video (the pushes must have begun), false with `error()`.
	bool publish(const std::string &name);
	const std::string &error() const { return failure; }

	// I420 frames of the size given; one thread each.
	void pushVideo(const RtcVideoFrame &frame);
	void pushAudio(const RtcAudioFrame &block);

private:
	struct State;

	qxrtc_glib::MainLoop loop;
	std::shared_ptr<State> state; // loop thread, but for its media elements
	std::string failure;
};

} // namespace qxbench
