#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qxrtc/media_frames.h"

typedef struct _GstElement GstElement;

namespace qxview {

// What the receiving pipeline tells. The media callbacks come on GStreamer's streaming
// threads (one per track); the others on any thread.
struct ReceiveEvents {
	// The local answer to the remote offer, as SDP text.
	std::function<void(const std::string &sdp)> onAnswer;
	// A local ICE candidate of m-line `mlineIndex`; an empty `candidate` ends them.
	std::function<void(unsigned mlineIndex, const std::string &candidate)> onCandidate;
	// A decoded video frame (I420) and audio block (s16 interleaved, 48000 Hz, stereo), valid
	// during the call, timestamps in nanoseconds from their track's first buffer.
	std::function<void(const RtcVideoFrame &frame)> onVideo;
	std::function<void(const RtcAudioFrame &frame)> onAudio;
	// The pipeline failed (GStreamer's message).
	std::function<void(const std::string &why)> onError;
};

// A receive-only webrtcbin that answers a remote offer, decodes what arrives (VP8 or H.264,
// Opus) and hands out raw frames. ICE: no STUN or TURN, UPnP off, and only `localAddress`
// when given. Made, started, fed and stopped on one thread; an exception thrown by an event
// callback ends there (as onError), never in GStreamer.
class ReceivePipeline {
public:
	ReceivePipeline(ReceiveEvents events, std::optional<std::string> localAddress);
	// Stops the pipeline: no callback is running or called once it returns.
	~ReceivePipeline();
	ReceivePipeline(const ReceivePipeline &) = delete;
	ReceivePipeline &operator=(const ReceivePipeline &) = delete;

	// Starts the pipeline; false (with onError told) when it cannot.
	bool start();
	// Takes the remote offer and makes the answer (onAnswer).
	void answerOffer(const std::string &offerSdp);
	// A remote candidate of m-line `mlineIndex` ("candidate:..."), checked by the caller. One
	// that comes before the offer is taken is kept and added once it is; after a refused
	// offer none is added.
	void addRemoteCandidate(unsigned mlineIndex, const std::string &candidate);
	// The remote candidates handed to webrtcbin so far (kept ones not counted yet).
	unsigned remoteCandidatesAdded() const;

	void stop();

private:
	struct Shared;
	std::shared_ptr<Shared> shared;
};

} // namespace qxview
