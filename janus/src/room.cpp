#include "room.h"

#include "counted_objects.h"
#include "janus_settings.h"
#include "library.h"

namespace qxrtc_janus {
namespace {

void writeLog(int32_t level, const std::string &text)
{
	Library::instance().log().write(level, "janus: " + text);
}

std::string describeFailure(const Reply &reply)
{
	return "Janus error " + std::to_string(reply.errorCode) + ": " + reply.errorText;
}

// A participant's id as text, whether Janus gives it as a string (string_ids) or a number.
std::string idText(const nlohmann::json &id)
{
	return id.is_string() ? id.get<std::string>() : id.dump();
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

RoomCore::RoomCore(std::string id, std::shared_ptr<Session> janusSession)
    : roomId(std::move(id)), session(std::move(janusSession))
{
}

void RoomCore::setObserver(qxrtc::IRoomObserver *newObserver)
{
	Library::instance().notifier().replace([&] { observer = newObserver; });
}

void RoomCore::notify(RoomNotice notice)
{
	Library::instance().notifier().post([self = shared_from_this(), notice]() -> std::function<void()> {
		qxrtc::IRoomObserver *heard = self->observer;
		if (self->abandoned.load() || !heard) {
			return {};
		}
		return [heard, notice] { (heard->*notice)(); };
	});
}

void RoomCore::notifyRemoteStream(bool added, std::string streamId)
{
	Library::instance().notifier().post(
	    [self = shared_from_this(), added, streamId = std::move(streamId)]() -> std::function<void()> {
		    qxrtc::IRoomObserver *heard = self->observer;
		    if (self->abandoned.load() || !heard) {
			    return {};
		    }
		    auto *remote = keep(new JanusRemoteStream(streamId));
		    return [heard, added, remote] {
			    auto ref = qxrtc::CountedRef<qxrtc::IRemoteStream>::adopt(remote);
			    added ? heard->onRemoteStreamAdded(std::move(ref))
				  : heard->onRemoteStreamRemoved(std::move(ref));
		    };
	    });
}

void RoomCore::notifyParticipant(bool joined, std::string userId)
{
	Library::instance().notifier().post([self = shared_from_this(), joined,
					     userId = std::move(userId)]() -> std::function<void()> {
		qxrtc::IRoomObserver *heard = self->observer;
		if (self->abandoned.load() || !heard) {
			return {};
		}
		auto *participant = keep(new JanusParticipant(userId));
		return [heard, joined, participant] {
			auto ref = qxrtc::CountedRef<qxrtc::IParticipant>::adopt(participant);
			joined ? heard->onParticipantJoined(std::move(ref)) : heard->onParticipantLeft(std::move(ref));
		};
	});
}

void RoomCore::setStream(std::shared_ptr<StreamCore> newStream)
{
	std::lock_guard lock(streamMutex);
	stream = std::move(newStream);
}

void RoomCore::join(const qxrtc::JoinList &publishOptions)
{
	std::string pin;
	for (const auto &[key, value] : publishOptions) {
		if (key == kPinOption) {
			pin = value;
		}
	}
	Library::instance().loop().post([self = shared_from_this(), pin = std::move(pin)] { self->doJoin(pin); });
}

void RoomCore::doJoin(std::string pin)
{
	if (phase != Phase::kCreated || !session || !session->usable()) {
		writeLog(3, "join of room " + roomId + " failed: no usable session with Janus");
		notify(&qxrtc::IRoomObserver::onJoinRoomFailed);
		return;
	}
	phase = Phase::kJoining;
	session->setListener(weak_from_this());
	nlohmann::json body = {
	    {"request", "join"}, {"ptype", "publisher"}, {"room", roomId}, {"display", session->userId()}};
	if (!pin.empty()) {
		body["pin"] = pin;
	}
	const std::weak_ptr<RoomCore> weak = weak_from_this();
	session->connection().sendMessage(session->handle(), std::move(body), std::nullopt, [weak](const Reply &reply) {
		const std::shared_ptr<RoomCore> self = weak.lock();
		if (!self || self->phase != Phase::kJoining) {
			return;
		}
		if (!reply.ok() || reply.data.value("videoroom", std::string()) != "joined") {
			self->phase = Phase::kCreated;
			writeLog(3, "join of room " + self->roomId + " failed: " +
					(reply.ok() ? std::string("Janus answered no join") : describeFailure(reply)));
			self->notify(&qxrtc::IRoomObserver::onJoinRoomFailed);
			return;
		}
		self->phase = Phase::kJoined;
		writeLog(1, "joined room " + self->roomId + " as publisher");
		self->notify(&qxrtc::IRoomObserver::onJoinRoomSuccess);
		self->notePublishers(reply.data.value("publishers", nlohmann::json::array()));
		if (self->publishRequested) {
			self->doPublish();
		}
	});
}

void RoomCore::notePublishers(const nlohmann::json &publishers)
{
	if (!publishers.is_array()) {
		return;
	}
	for (const nlohmann::json &publisher : publishers) {
		if (publisher.is_object() && publisher.contains("id")) {
			notifyRemoteStream(true, idText(publisher["id"]));
		}
	}
}

void RoomCore::startPublishing()
{
	Library::instance().loop().post([self = shared_from_this()] {
		self->publishRequested = true;
		self->doPublish();
	});
}

void RoomCore::doPublish()
{
	if (phase != Phase::kJoined || pipeline) {
		return;
	}
	publishStarted = std::chrono::steady_clock::now();
	const std::weak_ptr<RoomCore> weak = weak_from_this();
	PipelineEvents events;
	events.onOffer = [weak](const std::string &sdp) {
		if (const auto self = weak.lock()) {
			self->sendOffer(sdp);
		}
	};
	events.onCandidate = [weak](unsigned mline, const std::string &candidate) {
		const auto self = weak.lock();
		if (!self || !self->session) {
			return;
		}
		if (self->offerSent) {
			self->session->connection().trickle(self->session->handle(), mline, {}, candidate);
		} else {
			self->earlyCandidates.emplace_back(mline, candidate);
		}
	};
	events.onGatheringDone = [weak] {
		const auto self = weak.lock();
		if (!self || !self->session) {
			return;
		}
		self->gatheringDone = true;
		if (self->offerSent) {
			self->session->connection().trickleCompleted(self->session->handle());
		}
	};
	events.onError = [weak](const std::string &why) {
		if (const auto self = weak.lock()) {
			writeLog(3, "media of room " + self->roomId + ": " + why);
		}
	};
	pipeline = std::make_shared<PublishPipeline>(Library::instance().loop(), videoCodecFromEnvironment(),
						     mediaAddressFromEnvironment(), std::move(events));
	std::string error;
	if (!pipeline->start(error)) {
		writeLog(3, "publishing in room " + roomId + " failed: " + error);
		pipeline.reset();
		return;
	}
	if (profileWidth > 0 || profileFps > 0) {
		pipeline->setVideoProfile(profileWidth, profileHeight, profileFps);
	}
	Library::instance().trackPipeline(pipeline);
	std::lock_guard lock(streamMutex);
	if (stream) {
		stream->setPipeline(pipeline);
	}
}

void RoomCore::sendOffer(const std::string &sdp)
{
	if (!session || phase != Phase::kJoined || offerSent) {
		return;
	}
	Library::instance().counters().lastOfferMs.store(millisecondsSince(publishStarted));
	const nlohmann::json body = {{"request", "publish"},
				     {"audiocodec", "opus"},
				     {"videocodec", videoCodecName(videoCodecFromEnvironment())}};
	const nlohmann::json offer = {{"type", "offer"}, {"sdp", sdp}};
	const std::weak_ptr<RoomCore> weak = weak_from_this();
	session->connection().sendMessage(session->handle(), body, offer, [weak](const Reply &reply) {
		const std::shared_ptr<RoomCore> self = weak.lock();
		if (!self || !self->pipeline) {
			return;
		}
		if (!reply.ok() || !reply.jsep) {
			writeLog(3,
				 "publishing in room " + self->roomId + " refused: " +
				     (reply.ok() ? std::string("Janus gave no answer SDP") : describeFailure(reply)));
			return;
		}
		self->pipeline->setAnswer(reply.jsep->value("sdp", std::string()));
	});
	offerSent = true;
	for (const auto &[mline, candidate] : earlyCandidates) {
		session->connection().trickle(session->handle(), mline, {}, candidate);
	}
	earlyCandidates.clear();
	if (gatheringDone) {
		session->connection().trickleCompleted(session->handle());
	}
}

void RoomCore::setVideoProfile(int32_t width, int32_t height, int32_t fps)
{
	Library::instance().loop().post([self = shared_from_this(), width, height, fps] {
		self->profileWidth = width;
		self->profileHeight = height;
		self->profileFps = fps;
		if (self->pipeline) {
			self->pipeline->setVideoProfile(width, height, fps);
		}
	});
}

void RoomCore::onPluginEvent(const nlohmann::json &data)
{
	if (!data.is_object()) {
		return;
	}
	notePublishers(data.value("publishers", nlohmann::json()));
	if (const auto gone = data.find("unpublished"); gone != data.end() && !(gone->is_string() && *gone == "ok")) {
		notifyRemoteStream(false, idText(*gone));
	}
	if (const auto joining = data.find("joining"); joining != data.end() && joining->is_object()) {
		notifyParticipant(true, joining->contains("id") ? idText((*joining)["id"]) : std::string());
	}
	if (const auto leaving = data.find("leaving");
	    leaving != data.end() && !(leaving->is_string() && *leaving == "ok")) {
		notifyParticipant(false, idText(*leaving));
	}
}

void RoomCore::onWebrtcUp()
{
	Library::Counters &counters = Library::instance().counters();
	counters.webrtcUps.fetch_add(1);
	const int64_t elapsed = millisecondsSince(publishStarted);
	counters.lastWebrtcUpMs.store(elapsed);
	writeLog(1, "publishing in room " + roomId + ": Janus has the PeerConnection up, " + std::to_string(elapsed) +
			" ms after the start");
	restored();
}

void RoomCore::onMedia(const std::string &type, bool receiving)
{
	if (receiving) {
		Library::instance().counters().mediaReceiving.fetch_add(1);
		writeLog(1, "Janus receives " + type + " in room " + roomId);
		restored();
	} else {
		interrupted("Janus receives no " + type);
	}
}

void RoomCore::onHangup(const std::string &reason)
{
	interrupted("Janus hung the PeerConnection up: " + reason);
}

void RoomCore::onConnectionLost(const std::string &why)
{
	if (phase == Phase::kJoined) {
		interrupted(why);
	}
}

void RoomCore::interrupted(const std::string &why)
{
	if (isInterrupted || phase != Phase::kJoined) {
		return;
	}
	isInterrupted = true;
	Library::instance().counters().interruptions.fetch_add(1);
	writeLog(2, "connection of room " + roomId + " interrupted: " + why);
	notify(&qxrtc::IRoomObserver::onConnectionInterrupted);
}

void RoomCore::restored()
{
	if (!isInterrupted || phase != Phase::kJoined) {
		return;
	}
	isInterrupted = false;
	Library::instance().counters().restorations.fetch_add(1);
	writeLog(1, "connection of room " + roomId + " restored");
	notify(&qxrtc::IRoomObserver::onConnectionRestored);
}

void RoomCore::leave()
{
	Library::instance().loop().post([self = shared_from_this()] { self->doLeave(); });
}

void RoomCore::doLeave()
{
	++leavesWaiting;
	if (phase == Phase::kLeaving) {
		return;
	}
	if (phase == Phase::kLeft) {
		finishLeave();
		return;
	}
	const bool published = offerSent;
	phase = Phase::kLeaving;
	stopMedia();
	if (!session || !session->usable()) {
		finishLeave();
		return;
	}
	const std::weak_ptr<RoomCore> weak = weak_from_this();
	const auto endSession = [weak](const Reply &) {
		const std::shared_ptr<RoomCore> self = weak.lock();
		if (!self || !self->session) {
			return;
		}
		self->session->end([weak] {
			if (const auto ended = weak.lock()) {
				ended->finishLeave();
			}
		});
	};
	const auto leaveRoom = [weak, endSession](const Reply &) {
		const std::shared_ptr<RoomCore> self = weak.lock();
		if (!self || !self->session) {
			return;
		}
		self->session->connection().sendMessage(self->session->handle(), {{"request", "leave"}}, std::nullopt,
							endSession, kLeaveStepDeadline);
	};
	if (published) {
		session->connection().sendMessage(session->handle(), {{"request", "unpublish"}}, std::nullopt,
						  leaveRoom, kLeaveStepDeadline);
	} else {
		leaveRoom(Reply{});
	}
}

void RoomCore::finishLeave()
{
	phase = Phase::kLeft;
	session.reset();
	writeLog(1, "left room " + roomId);
	for (; leavesWaiting > 0; --leavesWaiting) {
		notify(&qxrtc::IRoomObserver::onLeaveRoomSuccess);
	}
}

void RoomCore::stopMedia()
{
	{
		std::lock_guard lock(streamMutex);
		if (stream) {
			stream->setPipeline(nullptr);
		}
	}
	if (pipeline) {
		pipeline->stop();
		Library::instance().pipelineEnded(*pipeline);
		pipeline.reset();
	}
}

void RoomCore::abandon()
{
	abandoned.store(true);
	Library::instance().loop().post([self = shared_from_this()] {
		self->stopMedia();
		self->phase = Phase::kLeft;
		if (std::shared_ptr<Session> ending = std::move(self->session)) {
			ending->end([ending] {});
		}
	});
}

JanusRoom::JanusRoom(std::shared_ptr<RoomCore> core) : Counted(qxrtc_loopback::ObjectKind::kRoom), room(std::move(core))
{
}

void JanusRoom::release()
{
	Counted::release();
	if (!alive() && !gone.exchange(true)) {
		room->abandon();
	}
}

void JanusRoom::setObserver(qxrtc::IRoomObserver *observer)
{
	room->setObserver(observer);
}

int32_t JanusRoom::join(const qxrtc::JoinList &publishOptions, const qxrtc::JoinList &)
{
	room->join(publishOptions);
	return 0;
}

int32_t JanusRoom::leave(bool)
{
	room->leave();
	return 0;
}

int32_t JanusRoom::startPublishing()
{
	room->startPublishing();
	return 0;
}

int32_t JanusRoom::setVideoProfile(int32_t width, int32_t height, int32_t fps)
{
	room->setVideoProfile(width, height, fps);
	return 0;
}

const std::string &JanusRoom::roomId() const
{
	return room->id();
}

} // namespace qxrtc_janus
