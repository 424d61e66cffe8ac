/*
 * Runs a room's publish on Janus, from the join to the leave. Calls from the host are posted to
 * the library's loop, where the join goes out, its answer starts the media pipeline, the
 * pipeline's offer goes out as the publish, and Janus's answer goes back to the pipeline. Answers,
 * session events, pipeline events and the join deadline all end in `apply`, which asks the
 * PublishCourse what they mean; `announce` then logs, records and tells the observer. Loop state
 * has no lock of its own, while `stream` is shared with the caller's threads under streamMutex.
 */
#include "janus_room.h"

#include <algorithm>

#include "counted_objects.h"
#include "janus_settings.h"
#include "library.h"
#include "qx_base/clean_text.h"
#include "videoroom_fields.h"

namespace qxrtc_janus {
namespace {

void writeLog(int32_t level, const std::string &text)
{
	Library::instance().log().write(level, "janus: " + text);
}

// A failed request in words, with Janus's text cleaned.
std::string describeFailure(const Reply &reply, std::chrono::milliseconds deadline)
{
	switch (reply.errorCode) {
	case kErrorTimeout:
		return "Janus did not answer within " + std::to_string(deadline.count()) + " ms";
	case kErrorDisconnected:
		return "the connection to Janus ended: " + qx_text::clean(reply.errorText);
	case kErrorProtocol:
		return "Janus's answer could not be read: " + qx_text::clean(reply.errorText);
	default:
		return "Janus error " + std::to_string(reply.errorCode) + ": " + qx_text::clean(reply.errorText);
	}
}

// An error the VideoRoom put into an answer that the connection took for a success
// (an "error_code" of 0, or an "error" alone).
std::optional<std::string> errorInData(const nlohmann::json &data)
{
	// Either field alone makes it an error: {"error_code": 0} without a text gives "Janus error 0:
	// no text", and data with neither gives nullopt.
	const bool coded = data.is_object() && data.contains("error_code");
	const std::string *text = videoroom::text(data, "error");
	if (!coded && !text) {
		return std::nullopt;
	}
	return "Janus error 0: " + (text ? qx_text::clean(*text) : std::string("no text"));
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The bounds of what Janus trickles: an m-line index and a candidate line.
constexpr unsigned kMaximumMlineIndex = 15;
constexpr std::size_t kMaximumCandidateBytes = 1024;
// The publishers of one event handed on at most.
constexpr std::size_t kMaximumPublishersPerEvent = 64;
// What one slowlink report may add to the sum.
constexpr int64_t kMaximumLostPerReport = 1'000'000;

// Accepts m-line indexes 0 to 15 and lines of up to 1024 bytes of printable ASCII (0x20 to 0x7e).
// An empty line fails the prefix test, and a control character or line break fails the byte test.
bool plausibleCandidate(const RemoteCandidate &candidate)
{
	const std::string &line = candidate.candidate;
	return candidate.mlineIndex <= kMaximumMlineIndex && line.size() <= kMaximumCandidateBytes &&
	       line.starts_with("candidate:") &&
	       std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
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
	// The observer is looked up when the notifier runs this task, not when the notice is posted,
	// so a notice still waiting when the room is abandoned is dropped. An empty function means
	// there is nothing to call.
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
		    // Made only after the check for an observer, because the call returned below is what
		    // adopts the reference.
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

void RoomCore::setDetailKey(const void *key)
{
	detailKey.store(key);
}

void RoomCore::setStream(std::shared_ptr<StreamCore> newStream)
{
	{
		std::lock_guard lock(streamMutex);
		stream = std::move(newStream);
	}
	// A stream made after the join gets the pipeline that runs already.
	Library::instance().loop().post([self = shared_from_this()] { self->attachStream(); });
}

void RoomCore::attachStream()
{
	// Called both when a stream is set and when the pipeline has started, so whichever comes
	// second makes the connection; with one of them missing it does nothing. StreamCore's own
	// mutex is taken inside this one, so no code may take them in the opposite order.
	std::lock_guard lock(streamMutex);
	if (stream && pipeline) {
		stream->setPipeline(pipeline);
	}
}

void RoomCore::join(const qxrtc::JoinList &publishOptions)
{
	std::string pin;
	for (const auto &[key, value] : publishOptions) {
		// There is no break, so the last pin wins if the option is given more than once; without
		// one the pin stays empty and is left out of the request.
		if (key == kPinOption) {
			pin = value;
		}
	}
	Library::instance().loop().post([self = shared_from_this(), pin = std::move(pin)] { self->doJoin(pin); });
}

void RoomCore::doJoin(std::string pin)
{
	Library::instance().failureDetails().forget(detailKey.load());
	// A room joins once. A second join, or one after a leave, is told as failed without touching
	// the course or the media of the first. An unusable session also fails here, before beginJoin,
	// so the stage remains kLogin.
	const bool fresh = course.stage() == Stage::kLogin && leaving == Leave::kNone;
	if (!fresh || !session || !session->usable()) {
		const std::string why = !fresh ? "the room was joined before" : "no usable session with Janus";
		writeLog(3, "join of room " + roomId + " failed: " + why);
		Library::instance().failureDetails().set(detailKey.load(), 0, why);
		notify(&qxrtc::IRoomObserver::onJoinRoomFailed);
		return;
	}
	course.beginJoin();
	session->setListener(weak_from_this());
	const std::chrono::milliseconds deadline = session->requestDeadline();
	const std::weak_ptr<RoomCore> weak = weak_from_this();
	// One timer spans both the join and the publish: with a deadline of 10 s, a join answered
	// after 4 s leaves 6 s for the rest. The weak pointer keeps a waiting timer from holding the
	// room alive.
	joinDeadline.once(Library::instance().loop().context(), deadline, [weak, deadline] {
		if (const auto self = weak.lock()) {
			self->apply({.kind = JanusEvent::kJoinDeadline,
				     .why = "the publish was not confirmed within " + std::to_string(deadline.count()) +
					    " ms"});
		}
	});
	nlohmann::json body = {
	    {"request", "join"}, {"ptype", "publisher"}, {"room", roomId}, {"display", session->userId()}};
	if (!pin.empty()) {
		body["pin"] = pin;
	}
	session->connection().sendMessage(
	    session->handle(), std::move(body), std::nullopt,
	    [weak, deadline](const Reply &reply) {
		    const std::shared_ptr<RoomCore> self = weak.lock();
		    // A leave or the deadline may have ended the join while the request was under way; its
		    // late answer must not start the media.
		    if (!self || self->course.stage() != Stage::kJoining || self->joinAnswered) {
			    return;
		    }
		    self->apply(self->joinAnswer(reply, deadline));
	    },
	    deadline);
}

RoomCore::RoomEvent RoomCore::joinAnswer(const Reply &reply, std::chrono::milliseconds deadline) const
{
	if (!reply.ok()) {
		return {.kind = answerKind(reply.errorCode),
			.code = reply.errorCode,
			.why = describeFailure(reply, deadline)};
	}
	if (const auto error = errorInData(reply.data)) {
		return {.kind = JanusEvent::kError, .why = *error};
	}
	if (!videoroom::is(reply.data, "videoroom", "joined")) {
		return {.kind = JanusEvent::kError, .why = "Janus answered no join"};
	}
	// The event points into `reply` instead of copying it, so it has to be applied before the
	// reply goes away. The same holds for the SDP from publishAnswer.
	return {.kind = JanusEvent::kJoined, .data = &reply.data};
}

RoomCore::RoomEvent RoomCore::publishAnswer(const Reply &reply) const
{
	const std::string refused = "the publish was refused: ";
	if (!reply.ok()) {
		return {.kind = answerKind(reply.errorCode),
			.code = reply.errorCode,
			.why = refused + describeFailure(reply, session->requestDeadline())};
	}
	if (const auto error = errorInData(reply.data)) {
		return {.kind = JanusEvent::kError, .why = refused + *error};
	}
	if (!videoroom::is(reply.data, "configured", "ok")) {
		return {.kind = JanusEvent::kError, .why = refused + "Janus did not configure it"};
	}
	const std::string *sdp = reply.jsep ? videoroom::text(*reply.jsep, "sdp") : nullptr;
	if (!sdp || !videoroom::is(*reply.jsep, "type", "answer")) {
		return {.kind = JanusEvent::kError, .why = refused + "Janus gave no answer SDP"};
	}
	return {.kind = JanusEvent::kConfigured, .sdp = sdp};
}

void RoomCore::notePublishers(const nlohmann::json &data)
{
	const nlohmann::json *publishers = videoroom::array(data, "publishers");
	if (!publishers) {
		return;
	}
	const std::size_t count = std::min(publishers->size(), kMaximumPublishersPerEvent);
	for (std::size_t i = 0; i < count; ++i) {
		if (auto id = videoroom::id((*publishers)[i], "id")) {
			notifyRemoteStream(true, std::move(*id));
		}
	}
}

void RoomCore::startPublishing()
{
	// The join published already; this only confirms it.
}

void RoomCore::startMedia()
{
	publishStarted = std::chrono::steady_clock::now();
	const std::weak_ptr<RoomCore> weak = weak_from_this();
	// These callbacks change the room's fields without a lock, so they rely on running on the loop
	// thread. They hold the room weakly because the room owns the pipeline that owns them; strong
	// references would form a cycle.
	PipelineEvents events;
	events.onOffer = [weak](const std::string &sdp) {
		if (const auto self = weak.lock()) {
			self->sendOffer(sdp);
		}
	};
	events.onCandidate = [weak](unsigned mline, const std::string &candidate) {
		const auto self = weak.lock();
		if (!self || !self->session || !self->pipeline) {
			return;
		}
		// Candidates found before the offer is out are kept with their m-line index, and sendOffer
		// sends them on, so Janus does not get a candidate ahead of the offer it belongs to.
		if (self->offerSent) {
			self->session->connection().trickle(self->session->handle(), mline, {}, candidate);
		} else {
			self->earlyCandidates.emplace_back(mline, candidate);
		}
	};
	events.onGatheringDone = [weak] {
		const auto self = weak.lock();
		if (!self || !self->session || !self->pipeline) {
			return;
		}
		self->gatheringDone = true;
		if (self->offerSent) {
			self->session->connection().trickleCompleted(self->session->handle());
		}
	};
	events.onError = [weak](const std::string &why) {
		if (const auto self = weak.lock()) {
			self->apply(
			    {.kind = JanusEvent::kPipelineError, .why = "the media failed: " + qx_text::clean(why)});
		}
	};
	events.onPeerState = [weak](PeerState state) {
		const auto self = weak.lock();
		if (!self) {
			return;
		}
		switch (state) {
		case PeerState::kFailed:
			self->apply(
			    {.kind = JanusEvent::kPeerFailed, .why = "the PeerConnection failed (ICE or DTLS)"});
			return;
		case PeerState::kDisconnected:
			self->apply(
			    {.kind = JanusEvent::kPeerDisconnected, .why = "the PeerConnection is disconnected"});
			return;
		case PeerState::kConnected:
			self->apply({.kind = JanusEvent::kPeerConnected});
			return;
		default:
			return;
		}
	};
	const auto starting = std::make_shared<PublishPipeline>(Library::instance().loop(), videoCodecFromEnvironment(),
								mediaAddressFromEnvironment(), std::move(events));
	// Set before `start`, because the candidate callbacks ignore events while `pipeline` is null
	// and a failure during the start has to find the pipeline to stop it.
	pipeline = starting;
	std::string error;
	if (!starting->start(error)) {
		apply({.kind = JanusEvent::kPipelineError,
		       .why = "the media pipeline did not start: " + qx_text::clean(error)});
		return;
	}
	// An error reported from inside `start` goes through apply and stopMedia, which empties
	// `pipeline`. Going on would use a null pointer and track a pipeline that has already ended.
	if (pipeline != starting) {
		return; // it failed while starting
	}
	// Applies a profile that was set before the pipeline existed. Either value is enough: a width
	// of 0 with 15 fps is still passed on.
	if (profileWidth > 0 || profileFps > 0) {
		pipeline->setVideoProfile(profileWidth, profileHeight, profileFps);
	}
	Library::instance().trackPipeline(pipeline);
	attachStream();
}

void RoomCore::sendOffer(const std::string &sdp)
{
	// Only the first offer of a join that Janus has answered goes out; an offer arriving after a
	// failure or a leave is dropped.
	if (!session || course.stage() != Stage::kJoining || !joinAnswered || offerSent) {
		return;
	}
	Library::instance().counters().lastOfferMs.store(millisecondsSince(publishStarted));
	const nlohmann::json body = {{"request", "publish"},
				     {"audiocodec", "opus"},
				     {"videocodec", videoCodecName(videoCodecFromEnvironment())}};
	const nlohmann::json offer = {{"type", "offer"}, {"sdp", sdp}};
	const std::weak_ptr<RoomCore> weak = weak_from_this();
	session->connection().sendMessage(
	    session->handle(), body, offer,
	    [weak](const Reply &reply) {
		    const std::shared_ptr<RoomCore> self = weak.lock();
		    if (!self || self->course.stage() != Stage::kJoining || !self->pipeline || !self->session) {
			    return;
		    }
		    self->apply(self->publishAnswer(reply));
	    },
	    session->requestDeadline());
	offerSent = true;
	// The order matters: the publish first, then the kept candidates in the order they were found,
	// and the end of candidates last, if gathering finished before the offer was sent.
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
	// The values are stored even while no pipeline runs, so that startMedia can apply them later;
	// a running pipeline gets them at once.
	Library::instance().loop().post([self = shared_from_this(), width, height, fps] {
		self->profileWidth = width;
		self->profileHeight = height;
		self->profileFps = fps;
		if (self->pipeline) {
			self->pipeline->setVideoProfile(width, height, fps);
		}
	});
}

void RoomCore::onSessionEvent(const SessionEvent &heard)
{
	RoomEvent event{.kind = heard.kind,
			.video = heard.video,
			.data = heard.data,
			.candidate = heard.candidate,
			.slowlink = heard.slowlink};
	switch (heard.kind) {
	case JanusEvent::kRemoved: {
		// A kRemoved event must carry data, since it is read here without a check; the reason
		// inside it is optional and cut to 64.
		const std::string *reason = videoroom::text(*heard.data, "reason");
		event.why = "Janus removed the publisher from the room" +
			    (reason ? " (" + qx_text::clean(*reason, 64) + ")" : std::string());
		break;
	}
	case JanusEvent::kHangup:
		event.why = "Janus hung the PeerConnection up: " + qx_text::clean(heard.text);
		break;
	case JanusEvent::kDetached:
		event.why = "Janus detached the room's handle";
		break;
	case JanusEvent::kSocketLost:
	case JanusEvent::kSessionTimeout:
		event.why = "the connection to Janus ended: " + qx_text::clean(heard.text);
		break;
	case JanusEvent::kSilent:
		event.said = qx_text::clean(heard.text);
		event.why = "Janus does not answer: " + event.said;
		break;
	case JanusEvent::kMediaMissing:
		event.why = std::string("Janus receives no ") + (heard.video ? "video" : "audio");
		break;
	default:
		break;
	}
	apply(event);
}

void RoomCore::apply(const RoomEvent &event)
{
	// The effect is looked up before `take`, since `take` may change the stage and each event may
	// be taken only once. Failures and interruptions go to `fail`, which takes the event itself.
	switch (effectOf(event.kind, course.stage())) {
	case Effect::kFail:
	case Effect::kInterrupt:
	case Effect::kLose:
		fail(event);
		return;
	default:
		break;
	}
	const Verdict verdict = course.take(event.kind, causeOf(event.kind, event.video));
	switch (verdict.effect) {
	case Effect::kPublish:
		joinAnswered = true;
		writeLog(1, "joined room " + roomId + " as publisher; publishing");
		notePublishers(*event.data);
		// May fail at once and re-enter `apply`, which then ends the course and tells the failure.
		// The verdict held here has no notice, so the announce below adds nothing to it.
		startMedia();
		break;
	case Effect::kTakeAnswer:
		pipeline->setAnswer(*event.sdp);
		break;
	case Effect::kConfirm:
	case Effect::kRestore:
	case Effect::kLog:
		note(event, verdict.effect);
		break;
	case Effect::kForward:
		forward(event);
		break;
	default:
		return;
	}
	announce(verdict, event);
}

void RoomCore::fail(const RoomEvent &event)
{
	const Verdict verdict = course.take(event.kind, causeOf(event.kind, event.video));
	note(event, verdict.effect);
	announce(verdict, event);
}

void RoomCore::announce(const Verdict &verdict, const RoomEvent &event)
{
	// The verdict decides whether the detail is kept. For a live room, a hangup is told as an
	// interruption without a detail; a "detached" after it records one and writes a line, but does
	// not call the observer again.
	const auto record = [&](int code) {
		if (verdict.recordDetail) {
			Library::instance().failureDetails().set(detailKey.load(), code, event.why);
		}
	};
	switch (verdict.notice) {
	case Notice::kNone:
		return;
	case Notice::kJoinSucceeded:
		joinDeadline.cancel();
		writeLog(1, "publishing in room " + roomId +
				" confirmed: Janus took the publish and has the PeerConnection up");
		notify(&qxrtc::IRoomObserver::onJoinRoomSuccess);
		return;
	case Notice::kJoinFailed:
		joinDeadline.cancel();
		stopMedia();
		writeLog(3, "join of room " + roomId + " failed: " + event.why);
		// Recorded before the notice is posted, so an observer that asks for the detail from
		// onJoinRoomFailed finds it.
		record(event.code);
		notify(&qxrtc::IRoomObserver::onJoinRoomFailed);
		return;
	case Notice::kInterrupted:
		Library::instance().counters().interruptions.fetch_add(1);
		writeEventLog(2, "connection of room " + roomId + " interrupted: " + event.why);
		record(0);
		notify(&qxrtc::IRoomObserver::onConnectionInterrupted);
		return;
	case Notice::kStillInterrupted:
		writeEventLog(1, "connection of room " + roomId + " still interrupted: " + event.why);
		record(0);
		return;
	case Notice::kRestored:
		Library::instance().counters().restorations.fetch_add(1);
		writeEventLog(1, "connection of room " + roomId + " restored");
		notify(&qxrtc::IRoomObserver::onConnectionRestored);
		return;
	}
}

void RoomCore::note(const RoomEvent &event, Effect effect)
{
	if (effect == Effect::kNone) {
		return;
	}
	switch (event.kind) {
	case JanusEvent::kWebrtcUp: {
		Library::Counters &counters = Library::instance().counters();
		counters.webrtcUps.fetch_add(1);
		const int64_t elapsed = millisecondsSince(publishStarted);
		counters.lastWebrtcUpMs.store(elapsed);
		writeEventLog(1, "publishing in room " + roomId + ": Janus has the PeerConnection up, " +
				     std::to_string(elapsed) + " ms after the start");
		return;
	}
	case JanusEvent::kMediaReceiving:
	case JanusEvent::kMediaMissing: {
		const bool receiving = event.kind == JanusEvent::kMediaReceiving;
		// Audio and video each remember their last state, so a repeated report writes no second
		// line, though the counter grows with each "receiving" report.
		bool &was = event.video ? videoReceiving : audioReceiving;
		if (receiving) {
			Library::instance().counters().mediaReceiving.fetch_add(1);
		}
		if (receiving != was) {
			was = receiving;
			writeEventLog(1, std::string("Janus ") + (receiving ? "receives " : "receives no more ") +
					     (event.video ? "video" : "audio") + " in room " + roomId);
		}
		return;
	}
	case JanusEvent::kSlowlink:
		// A negative loss adds nothing and one report adds at most 1,000,000. Reports are summed
		// and written as a single line once kSlowlinkLogPeriod has passed since the last one.
		slowlinkLost += std::clamp<int64_t>(event.slowlink->lost, 0, kMaximumLostPerReport);
		++slowlinkReports;
		if (std::chrono::steady_clock::now() - slowlinkLogged >= kSlowlinkLogPeriod) {
			flushSlowlink();
		}
		return;
	case JanusEvent::kSilent:
		if (effect == Effect::kLog) {
			writeEventLog(2, "Janus does not answer while room " + roomId + " is joined: " + event.said);
		}
		return;
	default:
		return;
	}
}

void RoomCore::forward(const RoomEvent &event)
{
	if (event.kind == JanusEvent::kTrickle) {
		// Candidates that come before the media starts or after it stops have no pipeline to go to
		// and are dropped.
		if (!pipeline || !plausibleCandidate(*event.candidate)) {
			return;
		}
		Library::instance().counters().remoteCandidates.fetch_add(1);
		pipeline->addRemoteCandidate(event.candidate->mlineIndex, event.candidate->candidate);
		return;
	}
	const nlohmann::json &data = *event.data;
	notePublishers(data);
	// "ok" stands in place of an id when the message is about this publisher's own stream, so it
	// must not be told as another's stream going away. "leaving" below is treated the same way.
	if (!videoroom::is(data, "unpublished", "ok")) {
		if (auto gone = videoroom::id(data, "unpublished")) {
			notifyRemoteStream(false, std::move(*gone));
		}
	}
	if (const auto joiningField = data.find("joining"); joiningField != data.end() && joiningField->is_object()) {
		// A participant without a readable id is still announced, with an empty user id.
		notifyParticipant(true, videoroom::id(*joiningField, "id").value_or(std::string()));
	}
	if (!videoroom::is(data, "leaving", "ok")) {
		if (auto left = videoroom::id(data, "leaving")) {
			notifyParticipant(false, std::move(*left));
		}
	}
}

void RoomCore::writeEventLog(int32_t level, std::string text)
{
	// Lines over the budget are dropped here, while counters and observer notices go on
	// regardless. The outcome of the join and of the leave is written through writeLog and does
	// not depend on this budget.
	if (eventLines.admit(text)) {
		writeLog(level, text);
	}
}

void RoomCore::flushSlowlink()
{
	if (slowlinkReports == 0) {
		return;
	}
	writeLog(2, "Janus reports a slow link in room " + roomId + ": " + std::to_string(slowlinkLost) +
			" packets lost in " + std::to_string(slowlinkReports) + " reports since the last such line");
	slowlinkLost = 0;
	slowlinkReports = 0;
	slowlinkLogged = std::chrono::steady_clock::now();
}

void RoomCore::leave()
{
	Library::instance().loop().post([self = shared_from_this()] { self->doLeave(); });
}

void RoomCore::doLeave()
{
	// Each call is counted and gets its own onLeaveRoomSuccess: two calls during one leave share
	// its requests and lead to two notices, and a call after the leave is answered at once.
	++leavesWaiting;
	if (leaving == Leave::kLeaving) {
		return;
	}
	if (leaving == Leave::kLeft) {
		finishLeave();
		return;
	}
	const bool published = offerSent;
	joinDeadline.cancel();
	// Ended before the media stops, so that a pipeline error or a late answer arriving from here
	// on has no effect in the table.
	course.end();
	leaving = Leave::kLeaving;
	stopMedia();
	if (!session || !session->usable()) {
		finishLeave();
		return;
	}
	const std::weak_ptr<RoomCore> weak = weak_from_this();
	// The leave is a chain: unpublish if an offer was sent, then leave, then the end of the
	// session, then finishLeave. The replies are not looked at, so a refusal or a timeout moves it
	// on as a success does. Each step checks the session again, because `abandon` may have taken
	// it meanwhile.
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
	course.end();
	leaving = Leave::kLeft;
	// Drops the room's hold on the session; the steps above check for null, so an answer that
	// comes later finds nothing to do.
	session.reset();
	writeLog(1, "left room " + roomId);
	for (; leavesWaiting > 0; --leavesWaiting) {
		notify(&qxrtc::IRoomObserver::onLeaveRoomSuccess);
	}
}

void RoomCore::stopMedia()
{
	flushSlowlink();
	{
		// The stream lets go of the pipeline first, so new frames are counted as unpublished
		// instead of reaching a pipeline that is stopping.
		std::lock_guard lock(streamMutex);
		if (stream) {
			stream->setPipeline(nullptr);
		}
	}
	if (pipeline) {
		// Moved out before `stop`, so callbacks during the stop see no pipeline and a nested or
		// later stopMedia skips this part.
		const std::shared_ptr<PublishPipeline> ending = std::move(pipeline);
		ending->stop();
		Library::instance().pipelineEnded(*ending);
	}
}

void RoomCore::abandon()
{
	// Set on the caller's thread at once, so notices already posted are dropped without waiting
	// for the loop. The task below holds the room alive until its media and session have been told
	// to end.
	abandoned.store(true);
	Library::instance().failureDetails().forget(detailKey.load());
	Library::instance().loop().post([self = shared_from_this()] {
		self->joinDeadline.cancel();
		self->course.end();
		self->leaving = Leave::kLeft;
		self->stopMedia();
		if (std::shared_ptr<Session> ending = std::move(self->session)) {
			// The callback's copy of the pointer keeps the session alive until it has ended, since
			// the room no longer holds it.
			ending->end([ending] {});
		}
	});
}

JanusRoom::JanusRoom(std::shared_ptr<RoomCore> core) : Counted(qxrtc_common::ObjectKind::kRoom), room(std::move(core))
{
	// The cast picks the address the host knows the room by. As a `const void *`, the address of
	// another base could differ, and a lookup of the failure detail would then miss.
	room->setDetailKey(static_cast<const qxrtc::IRoom *>(this));
}

void JanusRoom::release()
{
	Counted::release();
	// Two last releases may both find the room no longer alive; the exchange lets only the first
	// of them abandon it.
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
	// Returning 0 means only that the join was queued; its result comes through onJoinRoomSuccess
	// or onJoinRoomFailed. The second list is ignored.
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
