/*
 * Turns what is heard from Janus into events and decides what each does to one room. Message names
 * and answer codes become JanusEvent values, causeOf ties an event to the interruption bit it sets
 * or clears, and PublishCourse::take looks up the effect for the current stage and moves the
 * course on. beginJoin has to come first: while the stage is kLogin, take reports the effect but
 * changes no state. Nothing here locks, so a course must be used from one thread.
 */
#include "janus_events.h"

#include "qxrtc_janus/janus_connection.h"

namespace qxrtc_janus {

const char *effectName(Effect effect)
{
	switch (effect) {
	case Effect::kNone:
		return "none";
	case Effect::kAnswer:
		return "answer";
	case Effect::kFail:
		return "fail";
	case Effect::kPublish:
		return "publish";
	case Effect::kTakeAnswer:
		return "take answer";
	case Effect::kConfirm:
		return "confirm";
	case Effect::kForward:
		return "forward";
	case Effect::kLog:
		return "log";
	case Effect::kInterrupt:
		return "interrupt";
	case Effect::kLose:
		return "lose";
	case Effect::kRestore:
		return "restore";
	}
	return "?";
}

const char *stageName(Stage stage)
{
	switch (stage) {
	case Stage::kLogin:
		return "login";
	case Stage::kJoining:
		return "joining";
	case Stage::kJoined:
		return "joined";
	case Stage::kEnded:
		return "ended";
	case Stage::kCount:
		break;
	}
	return "?";
}

JanusEvent answerKind(int errorCode)
{
	switch (errorCode) {
	case 0:
		return JanusEvent::kSuccess;
	case kErrorTimeout:
		return JanusEvent::kNoAnswer;
	case kErrorDisconnected:
		return JanusEvent::kSocketLost;
	default:
		return JanusEvent::kError;
	}
}

std::optional<JanusEvent> messageKind(std::string_view janus)
{
	static constexpr std::pair<std::string_view, JanusEvent> kNames[] = {
	    {"ack", JanusEvent::kAck},
	    {"success", JanusEvent::kSuccess},
	    {"pong", JanusEvent::kSuccess},
	    {"error", JanusEvent::kError},
	    {"event", JanusEvent::kOtherPluginEvent},
	    {"webrtcup", JanusEvent::kWebrtcUp},
	    {"media", JanusEvent::kMediaReceiving},
	    {"slowlink", JanusEvent::kSlowlink},
	    {"hangup", JanusEvent::kHangup},
	    {"detached", JanusEvent::kDetached},
	    {"timeout", JanusEvent::kSessionTimeout},
	    {"trickle", JanusEvent::kTrickle},
	};
	// The match is exact and case-sensitive, so an empty or unknown name falls through to nullopt.
	for (const auto &[name, event] : kNames) {
		if (name == janus) {
			return event;
		}
	}
	return std::nullopt;
}

Cause causeOf(JanusEvent event, bool video)
{
	switch (event) {
	case JanusEvent::kSocketLost:
	case JanusEvent::kSessionTimeout:
		return kSignalling;
	case JanusEvent::kDetached:
		return kHandleDetached;
	case JanusEvent::kPipelineError:
		return kPipelineFailed;
	case JanusEvent::kSilent:
	case JanusEvent::kHeardAgain:
		return kSilence;
	// A failure that follows a disconnect has the same bit, so it does not count as a second
	// interruption, and one kPeerConnected clears both.
	case JanusEvent::kPeerFailed:
	case JanusEvent::kPeerDisconnected:
	case JanusEvent::kPeerConnected:
		return kPeer;
	case JanusEvent::kHangup:
	case JanusEvent::kWebrtcUp:
		return kHungUp;
	case JanusEvent::kMediaReceiving:
	case JanusEvent::kMediaMissing:
		return video ? kVideoMissing : kAudioMissing;
	case JanusEvent::kRemoved:
		return kRemovedFromRoom;
	default:
		return kNoCause;
	}
}

bool PublishCourse::beginJoin()
{
	if (current != Stage::kLogin) {
		return false;
	}
	current = Stage::kJoining;
	return true;
}

Verdict PublishCourse::take(JanusEvent event, Cause cause)
{
	Verdict verdict;
	verdict.effect = effectOf(event, current);
	if (current == Stage::kLogin) {
		// A login's own steps tell its failure (janus_client.cpp); no room hears of it.
		return verdict;
	}
	switch (verdict.effect) {
	case Effect::kFail:
		current = Stage::kEnded;
		verdict.notice = Notice::kJoinFailed;
		verdict.recordDetail = !detailRecorded;
		detailRecorded = true;
		break;
	case Effect::kInterrupt:
	case Effect::kLose:
		// A cause that is already set is not told twice, and kNoCause is dropped because no later
		// event could clear it.
		if ((active & cause) != 0 || cause == kNoCause) {
			break;
		}
		verdict.notice = active == 0 ? Notice::kInterrupted : Notice::kStillInterrupted;
		active |= cause;
		if (verdict.effect == Effect::kLose) {
			verdict.recordDetail = !detailRecorded;
			detailRecorded = true;
		}
		break;
	case Effect::kRestore:
		if ((active & cause) == 0) {
			break;
		}
		active &= ~static_cast<unsigned>(cause);
		// With silence and peer both set, active is 8 | 16 = 24; kPeerConnected leaves 8 and gives
		// no notice, then kHeardAgain leaves 0 and gives kRestored.
		if (active == 0) {
			verdict.notice = Notice::kRestored;
		}
		break;
	case Effect::kTakeAnswer:
	case Effect::kConfirm:
		(verdict.effect == Effect::kTakeAnswer ? answerTaken : webrtcUp) = true;
		// The confirmations may come in either order; the first is only remembered, the second
		// completes the join.
		if (answerTaken && webrtcUp) {
			current = Stage::kJoined;
			active = 0;
			verdict.notice = Notice::kJoinSucceeded;
		}
		break;
	default:
		break;
	}
	return verdict;
}

} // namespace qxrtc_janus
