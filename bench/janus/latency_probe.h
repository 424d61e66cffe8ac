#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paced_feed.h"
#include "qxrtc_glib/main_loop.h"

namespace qxview {
class RoomSubscriber;
}

namespace qxbench {

// The send-to-decode latency of frames through Janus: a subscriber of the room in this
// process (webrtcbin, receive-only) decodes what Janus forwards, reads each frame's counter
// and compares the moment of decoding with the moment the feed pushed that frame.
class LatencyProbe {
public:
	// Subscribes to the first publisher of `room`; `feed` is what that publisher pushes.
	LatencyProbe(const std::string &room, const PacedFeed &feed);
	LatencyProbe(const LatencyProbe &) = delete;
	LatencyProbe &operator=(const LatencyProbe &) = delete;
	~LatencyProbe();

	// Waits (with a hang guard) for the first decoded frame that shows a counter.
	bool firstFrame();
	// Forgets what was measured so far, so that what follows is steady state.
	void restart();

	struct Figures {
		std::vector<double> latenciesMs; // one per decoded frame with a counter
		int64_t unreadable = 0;          // decoded frames without one
		std::string ended;               // why the subscription ended early, if it did
	};
	Figures figures();

private:
	void decoded(const RtcVideoFrame &frame);

	const PacedFeed &source;
	std::mutex mutex;
	std::condition_variable changed;
	Figures measured;      // guarded by `mutex`
	bool sawFrame = false; // guarded by `mutex`
	qxrtc_glib::MainLoop loop;
	std::unique_ptr<qxview::RoomSubscriber> subscriber; // loop thread
};

} // namespace qxbench
