#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "counted.h"
#include "local_stream.h"
#include "publish_pipeline.h"
#include "qxrtc/room.h"
#include "session.h"

namespace qxrtc_janus {

// A VideoRoom room as one publisher sees it: the Janus session it took over from the login,
// its join, its publishing pipeline and its leave. Its state lives on the main loop thread;
// the calls of IRoom post there. The observer is kept under the notifier's lock.
class RoomCore final : public SessionListener, public std::enable_shared_from_this<RoomCore> {
public:
	RoomCore(std::string id, std::shared_ptr<Session> session);

	const std::string &id() const { return roomId; }

	// IRoom, from any thread.
	void setObserver(qxrtc::IRoomObserver *observer);
	void join(const qxrtc::JoinList &publishOptions);
	void leave();
	void startPublishing();
	void setVideoProfile(int32_t width, int32_t height, int32_t fps);

	// The stream whose media this room publishes (the one made last for it).
	void setStream(std::shared_ptr<StreamCore> stream);
	// The last reference to the room went: everything ends without a word to anyone.
	void abandon();

	// SessionListener.
	void onPluginEvent(const nlohmann::json &data) override;
	void onWebrtcUp() override;
	void onMedia(const std::string &type, bool receiving) override;
	void onHangup(const std::string &reason) override;
	void onConnectionLost(const std::string &why) override;

private:
	enum class Phase { kCreated, kJoining, kJoined, kLeaving, kLeft };

	using RoomNotice = void (qxrtc::IRoomObserver::*)();
	void notify(RoomNotice notice);
	void notifyRemoteStream(bool added, std::string streamId);
	void notifyParticipant(bool joined, std::string userId);

	void doJoin(std::string pin);
	void doPublish();
	void sendOffer(const std::string &sdp);
	void doLeave();
	void finishLeave();
	void stopMedia();
	void interrupted(const std::string &why);
	void restored();
	void notePublishers(const nlohmann::json &publishers);

	const std::string roomId;
	std::shared_ptr<Session> session; // main loop thread
	std::atomic<bool> abandoned{false};
	qxrtc::IRoomObserver *observer = nullptr; // guarded by the notifier's lock

	// Main loop thread.
	Phase phase = Phase::kCreated;
	bool publishRequested = false;
	bool offerSent = false;
	bool isInterrupted = false;
	int leavesWaiting = 0; // leaves to answer once the room is left
	std::vector<std::pair<unsigned, std::string>> earlyCandidates;
	bool gatheringDone = false;
	std::chrono::steady_clock::time_point publishStarted;
	std::shared_ptr<PublishPipeline> pipeline;
	int32_t profileWidth = 0, profileHeight = 0, profileFps = 0;

	std::mutex streamMutex;
	std::shared_ptr<StreamCore> stream; // guarded by `streamMutex`
};

// The counted IRoom handed to the publisher.
class JanusRoom final : public qxrtc_loopback::detail::Counted<qxrtc::IRoom> {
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
