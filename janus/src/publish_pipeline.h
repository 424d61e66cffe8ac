#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "frame_pool.h"
#include "janus_settings.h"
#include "qxrtc/media_frames.h"

typedef struct _GstElement GstElement;

namespace qxrtc_janus {

class MainLoop;

// webrtcbin's peer-connection state: its ICE and DTLS transports together.
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

// What the pipeline tells its owner, on the main loop thread.
struct PipelineEvents {
	std::function<void(const std::string &offerSdp)> onOffer;
	std::function<void(unsigned mlineIndex, const std::string &candidate)> onCandidate;
	std::function<void()> onGatheringDone;
	// The media cannot go on: the pipeline, an encoder or webrtcbin failed, or webrtcbin
	// refused the answer. Said once; nothing is sent afterwards.
	std::function<void(const std::string &why)> onError;
	// The peer connection's state changed.
	std::function<void(PeerState state)> onPeerState;
};

// Counts of one pipeline's media.
struct PipelineStats {
	int64_t videoPushed = 0;   // accepted into the pool
	int64_t videoRejected = 0; // records that could not be read
	int64_t audioPushed = 0;
	int64_t audioRejected = 0;
	FramePool::Stats videoPool;
	FramePool::Stats audioPool;
};

// The media half of one publisher: raw frames -> appsrc -> convert -> encoder -> payloader
// (with its SSRC in the caps, so the offer carries a=ssrc lines) -> webrtcbin, for video
// (VP8 or H.264) and audio (Opus, 48 kHz, stereo), and webrtcbin's offer/answer and
// candidates.
//
// Threads: `start`, `setAnswer`, `setVideoProfile` and `stop` run on the main loop thread,
// where the events are delivered too (webrtcbin's signals come from its own threads and are
// passed there). The pushes may come from any thread at any time; they copy the record into a
// pool slot and return. One feeder thread per track hands the queued slots to its appsrc and
// waits there when the encoder is behind, so the pool, not the push, absorbs the delay.
class PublishPipeline : public std::enable_shared_from_this<PublishPipeline> {
public:
	PublishPipeline(MainLoop &loop, VideoCodec codec, std::optional<std::string> mediaAddress,
			PipelineEvents events);
	PublishPipeline(const PublishPipeline &) = delete;
	PublishPipeline &operator=(const PublishPipeline &) = delete;
	~PublishPipeline();

	// Builds the pipeline and sets it playing; the offer follows through `onOffer`.
	bool start(std::string &error);
	// Janus's answer to the offer; its candidates are added as well.
	void setAnswer(const std::string &answerSdp);
	// A candidate of Janus's side, trickled; one that comes before the answer is kept until
	// the answer is set.
	void addRemoteCandidate(unsigned mlineIndex, const std::string &candidate);
	// The size the video is encoded at and the rate the frames come at.
	void setVideoProfile(int32_t width, int32_t height, int32_t fps);
	// Ends the media: the pushes are refused from now on; joins the feeders.
	void stop();

	void pushVideo(const RtcVideoFrame &frame);
	void pushAudio(const RtcAudioFrame &frame);

	PipelineStats stats() const;

private:
	struct Feeder;
	struct Signals;

	void onNegotiationNeeded();
	// The running time for a record's host timestamp: both tracks count from the first
	// record of either, placed at the running time when it came.
	uint64_t runningTimeOf(uint64_t hostTimestamp);

	MainLoop &mainLoop;
	const VideoCodec videoCodec;
	const std::optional<std::string> localAddress;
	const PipelineEvents pipelineEvents;

	GstElement *pipeline = nullptr;
	GstElement *webrtc = nullptr;
	GstElement *videoSize = nullptr;
	std::unique_ptr<Feeder> video;
	std::unique_ptr<Feeder> audio;
	bool stopped = false; // main loop thread

	mutable std::mutex timeMutex;
	// Guarded by `timeMutex`.
	bool timeBaseSet = false;
	uint64_t firstHostTimestamp = 0;
	uint64_t firstRunningTime = 0;

	mutable std::mutex countMutex;
	PipelineStats counts; // guarded by `countMutex`
};

} // namespace qxrtc_janus
