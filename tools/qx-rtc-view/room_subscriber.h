#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qxrtc_janus/janus_connection.h"
#include "qxrtc_glib/main_loop.h"
#include "receive_pipeline.h"

namespace qxview {

// Why viewing ended.
enum class ViewEnd {
	kPublisherLeft, // the publisher unpublished, left, or its PeerConnection hung up
	kNoPublisher,   // no room or no publisher in it within the wait
	kRefused,       // Janus refused a request (wrong pin, say)
	kJanusGone,     // the WebSocket ended or could not be opened
	kMediaFailed,   // the receiving pipeline failed
	kBadAnswer,     // Janus answered with something the viewer cannot use
};
const char *viewEndName(ViewEnd end);

struct SubscriberSettings {
	std::string url;
	std::string room;
	std::string pin;
	std::chrono::milliseconds wait{20000};
	std::optional<std::string> mediaAddress; // the only address ICE gathers on
};

// What the subscriber tells, on the loop thread.
struct SubscriberEvents {
	// It asks Janus for the publisher's streams (its feed id, as JSON).
	std::function<void(const std::string &feed)> onSubscribing;
	// Viewing ended; called once. `detail` is cleaned for a log line.
	std::function<void(ViewEnd end, const std::string &detail)> onEnd;
};

// The ICE candidates of the subscription. Janus with full trickle puts none in its offer and
// trickles its own instead; the viewer trickles its own to Janus.
struct CandidateCounts {
	unsigned inOffer = 0;        // remote ones read from the offer
	unsigned trickled = 0;       // remote ones Janus trickled, handed to webrtcbin
	unsigned ignored = 0;        // remote ones malformed, for no m-line of the offer, or over the bound
	unsigned added = 0;          // remote ones webrtcbin has been given (once it took the offer)
	unsigned local = 0;          // the viewer's own, trickled to Janus
	bool remoteComplete = false; // Janus said it has no more
};

// A viewer of a VideoRoom: it joins the room to hear of its publishers (waiting for the room
// and for a publisher up to the wait), subscribes to the first publisher, answers Janus's
// offer receive-only and hands decoded media to `media`; ICE candidates go both ways by
// trickle. What Janus sends is checked before use: a field of the wrong type ends viewing
// (kBadAnswer), never the process. Lives on `loop`'s thread: made, started, asked, left and
// destroyed there.
class RoomSubscriber {
public:
	RoomSubscriber(qxrtc_glib::MainLoop &loop, SubscriberSettings settings, ReceiveEvents media,
		       SubscriberEvents events);
	~RoomSubscriber();
	RoomSubscriber(const RoomSubscriber &) = delete;
	RoomSubscriber &operator=(const RoomSubscriber &) = delete;

	void start();
	CandidateCounts candidateCounts() const;
	// Stops the media at once; then leaves the room and ends the session, `done` once Janus
	// answered (or could not).
	void leave(std::function<void()> done);

private:
	struct State;
	std::shared_ptr<State> state;
};

} // namespace qxview
