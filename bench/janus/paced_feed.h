#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "counter_media.h"

namespace qxbench {

using Clock = std::chrono::steady_clock;

// Where a feed's media goes: a publishing library's local stream or the bare encode.
struct MediaSink {
	std::function<void(const RtcVideoFrame &frame)> video;
	std::function<void(const RtcAudioFrame &block)> audio;
};

// Feeds counter frames at a fixed rate and tone blocks at their real-time pace into a sink,
// each track from a thread of its own as a host's media threads do, stamped as libobs stamps
// them: the host's monotonic clock, audio behind video (paced_feed.cpp). Each frame's send time
// (the moment of its push) is kept by its counter, for a receiver in this process.
class PacedFeed {
public:
	PacedFeed(int32_t width, int32_t height, int32_t fps, MediaSink sink);
	PacedFeed(const PacedFeed &) = delete;
	PacedFeed &operator=(const PacedFeed &) = delete;
	~PacedFeed();

	void stop();

	// Frames pushed so far.
	int64_t framesPushed() const { return pushed.load(); }
	// When the frame showing `counter` was pushed; empty when it was not (yet).
	std::optional<Clock::time_point> sentAt(uint32_t counter) const;
	const CounterFrames &frames() const { return counterFrames; }

private:
	void runVideo(int32_t fps);
	void runAudio();

	const MediaSink target;
	const Clock::time_point started;
	CounterFrames counterFrames; // the video thread's, but for `read`, which touches no state
	ToneBlocks tone;             // the audio thread's
	std::atomic<bool> stopping{false};
	std::atomic<int64_t> pushed{0};
	mutable std::mutex sentMutex;
	std::vector<Clock::time_point> sent; // by counter, guarded by `sentMutex`
	std::thread video;
	std::thread audio;
};

} // namespace qxbench
