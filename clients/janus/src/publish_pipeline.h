#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_pool.h"
#include "janus_settings.h"
#include "qxrtc/media_frames.h"
#include "qxrtc_glib/bus_watch.h"
#include "qxrtc_glib/gst_owned.h"

namespace qxrtc_glib {
class MainLoop;
} // namespace qxrtc_glib

namespace qxrtc_janus {

// webrtcbin's peer-connection state: its ICE and DTLS transports together.
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

// What the pipeline tells its owner, on the main loop thread, never inside a call of the
// pipeline's, and nothing once `stop` began.
struct PipelineEvents {
	std::function<void(const std::string &offerSdp)> onOffer;
	std::function<void(unsigned mlineIndex, const std::string &candidate)> onCandidate;
	std::function<void()> onGatheringDone;
	// The media cannot go on: the pipeline failed on its way to playing or while playing (a
	// bus error of an encoder or webrtcbin), or webrtcbin refused the answer. Said once, with
	// a cleaned one-line reason; the pipeline then stops on its own (the pushes are refused,
	// nothing is sent, no other event follows). A `start` that returns false says it instead.
	std::function<void(const std::string &why)> onError;
	// The peer connection's state changed: webrtcbin's connection state, except that ICE
	// failing or losing its connection is told as kFailed or kDisconnected at once.
	std::function<void(PeerState state)> onPeerState;
};

// Counts of one pipeline's media.
struct PipelineStats {
	int64_t videoPushed = 0;   // accepted into the pool
	int64_t videoRejected = 0; // records that could not be read
	int64_t audioPushed = 0;
	int64_t audioRejected = 0;
	int64_t remoteCandidates = 0; // Janus's candidates handed to webrtcbin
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
//
// Timing: a frame goes to its encoder when it is pushed and is sent once encoded; nothing
// in the pipeline waits for the clock (webrtcbin's network sinks are told not to sync). The
// records' timestamps (the host's clock, whatever it is) become running time through one
// offset for both tracks, so that their distance in time is kept, chosen so that no record
// lands ahead of the pipeline's clock: it follows the record that runs furthest ahead
// (libobs stamps audio behind video by its buffering).
//
// Ending: `stop` (or a failure) takes the pipeline to NULL and joins the feeders; the
// elements are freed with the last reference to the pipeline, and nothing of it (threads,
// sockets, descriptors) outlives that.
class PublishPipeline : public std::enable_shared_from_this<PublishPipeline> {
public:
	PublishPipeline(qxrtc_glib::MainLoop &loop, VideoCodec codec, std::optional<std::string> mediaAddress,
			PipelineEvents events);
	PublishPipeline(const PublishPipeline &) = delete;
	PublishPipeline &operator=(const PublishPipeline &) = delete;
	~PublishPipeline();

	// Builds the pipeline and sets it playing; the offer follows through `onOffer`.
	bool start(std::string &error);
	// Janus's answer to the offer (at most kMaxSdpBytes), once: later ones are ignored. Its
	// candidates are added as well, once webrtcbin took it. A refused answer is told through
	// `onError`.
	void setAnswer(const std::string &answerSdp);
	// A candidate of Janus's side, trickled ("candidate:...", printable, at most
	// kMaxCandidateBytes, m-line below kMediaLines); others are ignored. One that comes before
	// the answer is taken is kept (up to kMaxPendingCandidates) and added right after it.
	void addRemoteCandidate(unsigned mlineIndex, const std::string &candidate);
	// The size the video is encoded at (each side 1 to kMaxVideoSide, else kept) and the rate
	// the frames come at.
	void setVideoProfile(int32_t width, int32_t height, int32_t fps);
	// Ends the media: the pushes are refused from now on; joins the feeders.
	void stop();

	void pushVideo(const RtcVideoFrame &frame);
	void pushAudio(const RtcAudioFrame &frame);

	PipelineStats stats() const;

	// The pipeline's top element, for tests that look inside or post a fault on its bus; null
	// before `start`. The pipeline keeps its reference.
	GstElement *element() const { return pipeline.get(); }

	static constexpr size_t kMaxSdpBytes = 64 * 1024;
	static constexpr size_t kMaxCandidateBytes = 1024;
	static constexpr size_t kMaxPendingCandidates = 64;
	static constexpr unsigned kMediaLines = 2; // video, audio
	static constexpr int32_t kMaxVideoSide = 8192;

private:
	struct Feeder;
	struct Signals;

	void onNegotiationNeeded();
	// Main loop thread: the media cannot go on (told once, then the pipeline stops).
	void fail(const std::string &why);
	// Main loop thread: webrtcbin's verdict on the answer (empty `refusal`: taken).
	void answerTaken(const std::string &refusal);
	void addCandidateNow(unsigned mlineIndex, const std::string &candidate);
	// Main loop thread: webrtcbin's states as they were read on its thread.
	void peerStatesRead(int connectionState, int iceState);
	// Main loop thread: pools closed, handlers gone, the pipeline at NULL, feeders joined.
	void halt();
	// The running time for a record's host timestamp (see "Timing" above), after the last one
	// of its track; `nextOfTrack` is the least the track's next one may be.
	uint64_t runningTimeOf(uint64_t hostTimestamp, uint64_t &nextOfTrack);

	qxrtc_glib::MainLoop &mainLoop;
	const VideoCodec videoCodec;
	const std::optional<std::string> localAddress;
	const PipelineEvents pipelineEvents;

	qxrtc_glib::Owned<GstElement> pipeline;
	qxrtc_glib::Owned<GstElement> webrtc;
	qxrtc_glib::Owned<GstElement> videoSize;
	qxrtc_glib::BusWatch busWatch;
	std::unique_ptr<Feeder> video;
	std::unique_ptr<Feeder> audio;
	// Main loop thread.
	bool stopped = false;
	bool failed = false;
	bool answerGiven = false;
	bool remoteSet = false;
	std::vector<std::pair<unsigned, std::string>> pendingCandidates;
	PeerState peerState = PeerState::kNew;

	mutable std::mutex timeMutex;
	// Guarded by `timeMutex`. Running time = host timestamp - `hostAhead`.
	bool hostAheadSet = false;
	int64_t hostAhead = 0;
	uint64_t nextVideoPts = 0;
	uint64_t nextAudioPts = 0;

	mutable std::mutex countMutex;
	PipelineStats counts; // guarded by `countMutex`
};

} // namespace qxrtc_janus
