#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qxrtc_common/counted.h"
#include "janus_events.h"
#include "janus_local_stream.h"
#include "publish_pipeline.h"
#include "qxrtc/room.h"
#include "session.h"
#include "qx_base/line_budget.h"
#include "qxrtc_glib/timer.h"

namespace qxrtc_janus {

// A VideoRoom room as one publisher sees it: the Janus session it took over from the login,
// its join, its publishing pipeline and its leave. Its state lives on the main loop thread;
// the calls of IRoom post there. The observer is kept under the notifier's lock.
//
// What a join means here: `join` joins the room as a publisher and publishes the room's
// stream at once (offer, Janus's "publish", its answer, ICE and DTLS). `onJoinRoomSuccess`
// is told only when Janus configured the publish, webrtcbin took Janus's answer and Janus
// reported the PeerConnection up ("webrtcup": ICE and DTLS done on the server's side, which
// is where the room's viewers get the media from; media reaching Janus may come later).
// Anything that fails on the way - the join or the publish refused (Janus's code and text),
// an answer without SDP, the pipeline failing to start or failing, the PeerConnection
// failing, Janus hanging it up or detaching the handle, the WebSocket ending, or no
// confirmation within the request deadline (janus_settings.h) - tells `onJoinRoomFailed`
// once, after its reason is recorded for qxrtc_failure_detail on the room. `startPublishing`
// changes nothing: the publish it asks for is the join's. webrtcbin makes its offer once the
// first frames reach the pipeline, so a join succeeds only with the room's stream pushing
// media (as a publisher's does from the join on); a stream made after the join is attached
// to the pipeline that runs.
//
// After the join, a failure of the live publish is an interruption (`onConnectionInterrupted`,
// once) and its end a restoration (`onConnectionRestored`), told when every cause has passed:
// Janus silent on the WebSocket (until it answers again), the PeerConnection disconnected or
// failed (until connected again), Janus's hangup (until a new webrtcup), audio or video no
// longer reaching Janus (until it does again). The WebSocket ending, the session timing out,
// the handle detached, the publisher removed from the room (kicked, or the room destroyed)
// and a pipeline failure are never restored; the first of them is recorded for
// qxrtc_failure_detail as a failed join's reason is. Janus's slowlink reports are logged at
// most once per room and kSlowlinkLogPeriod with the packets lost since the line before.
//
// Every event (janus_events.h) goes through `apply`, which does what kEventRules says for the
// room's stage; every failure of it, whatever side it comes from, through `fail`, where the
// room's PublishCourse decides between the join's failure, an interruption and a loss.
class RoomCore final : public SessionListener, public std::enable_shared_from_this<RoomCore> {
public:
	static constexpr std::chrono::seconds kSlowlinkLogPeriod{5};

	RoomCore(std::string id, std::shared_ptr<Session> session);

	const std::string &id() const { return roomId; }

	// IRoom, from any thread.
	void setObserver(qxrtc::IRoomObserver *observer);
	void join(const qxrtc::JoinList &publishOptions);
	void leave();
	void startPublishing();
	void setVideoProfile(int32_t width, int32_t height, int32_t fps);

	// The stream whose media this room publishes (the one made last for it), any thread.
	void setStream(std::shared_ptr<StreamCore> stream);
	// The address the caller knows the room by, under which its failure is recorded.
	void setDetailKey(const void *key);
	// The last reference to the room went: everything ends without a word to anyone.
	void abandon();

	// SessionListener.
	void onSessionEvent(const SessionEvent &event) override;

private:
	enum class Leave { kNone, kLeaving, kLeft };

	// A classified event with what the room needs of it.
	struct RoomEvent {
		JanusEvent kind = JanusEvent::kOtherPluginEvent;
		// A failure's code (Janus's, or a kError code of connection.h's) and its words,
		// cleaned: what failed or began, as the log and the failure detail say it.
		int code = 0;
		std::string why{};
		// Janus's own text as it came, cleaned (a silence's).
		std::string said{};
		bool video = false;
		const nlohmann::json *data = nullptr;
		const RemoteCandidate *candidate = nullptr;
		const Slowlink *slowlink = nullptr;
		const std::string *sdp = nullptr;
	};

	using RoomNotice = void (qxrtc::IRoomObserver::*)();
	void notify(RoomNotice notice);
	void notifyRemoteStream(bool added, std::string streamId);
	void notifyParticipant(bool joined, std::string userId);

	void doJoin(std::string pin);
	RoomEvent joinAnswer(const Reply &reply, std::chrono::milliseconds deadline) const;
	RoomEvent publishAnswer(const Reply &reply) const;
	void startMedia();
	void sendOffer(const std::string &sdp);
	// The one place the table is applied to an event.
	void apply(const RoomEvent &event);
	// The one place a failure is decided: the join's, an interruption or a loss.
	void fail(const RoomEvent &event);
	// What the verdict tells the host, and the line and the failure detail that go with it.
	void announce(const Verdict &verdict, const RoomEvent &event);
	// What an event leaves in the counters and the log, whatever it does.
	void note(const RoomEvent &event, Effect effect);
	void forward(const RoomEvent &event);
	void doLeave();
	void finishLeave();
	void stopMedia();
	void attachStream();
	void notePublishers(const nlohmann::json &data);
	void flushSlowlink();
	// A line caused by an event from Janus or the pipeline, within the room's budget.
	void writeEventLog(int32_t level, std::string text);

	const std::string roomId;
	std::shared_ptr<Session> session; // main loop thread
	std::atomic<bool> abandoned{false};
	std::atomic<const void *> detailKey{nullptr};
	qxrtc::IRoomObserver *observer = nullptr; // guarded by the notifier's lock

	// Main loop thread.
	PublishCourse course;
	bool joinAnswered = false; // the join is answered, the publish on its way
	Leave leaving = Leave::kNone;
	bool offerSent = false;
	int leavesWaiting = 0; // leaves to answer once the room is left
	bool audioReceiving = false;
	bool videoReceiving = false;
	std::vector<std::pair<unsigned, std::string>> earlyCandidates;
	bool gatheringDone = false;
	std::chrono::steady_clock::time_point publishStarted;
	std::shared_ptr<PublishPipeline> pipeline;
	qxrtc_glib::Timer joinDeadline{"Janus room: the join's deadline"};
	int32_t profileWidth = 0, profileHeight = 0, profileFps = 0;
	int64_t slowlinkLost = 0; // since the last slowlink line
	int64_t slowlinkReports = 0;
	std::chrono::steady_clock::time_point slowlinkLogged;
	qx_text::LineBudget eventLines;

	std::mutex streamMutex;
	std::shared_ptr<StreamCore> stream; // guarded by `streamMutex`
};

// The counted IRoom handed to the publisher.
class JanusRoom final : public qxrtc_common::Counted<qxrtc::IRoom> {
public:
	explicit JanusRoom(std::shared_ptr<RoomCore> core);

	void release() override;
	void setObserver(qxrtc::IRoomObserver *observer) override;
	int32_t join(const qxrtc::JoinList &publishOptions, const qxrtc::JoinList &subscribeOptions) override;
	int32_t leave(bool stopPublishing) override;
	int32_t startPublishing() override;
	int32_t setVideoProfile(int32_t width, int32_t height, int32_t fps) override;
	const std::string &roomId() const override;

private:
	const std::shared_ptr<RoomCore> room;
	std::atomic<bool> gone{false};
};

} // namespace qxrtc_janus
