#pragma once

// Everything that can happen to a login, a room and its publish on the Janus library, and what
// each does to them: one table (kEventRules), which the room dispatches through (janus_room.h)
// and clients/janus/README.md shows. Janus's messages are classified once where they are read
// (janus_connection.cpp, by messageKind), the transport's and the media side's happenings where
// they arise; the room applies the table to the classified event in one place.
//
// PublishCourse is the room's course through the table as plain state: no thread, no loop, no
// clock. The room keeps one on the main loop thread and does what its verdicts say.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qxrtc_janus {

enum class JanusEvent : uint8_t {
	// Janus's messages.
	kAck,              // "ack"
	kSuccess,          // "success" or "pong": a request answered
	kError,            // "error", an answer with the plugin's "error_code", or one that cannot be read
	kJoined,           // "event": the VideoRoom's "joined", the answer to the join
	kConfigured,       // "event": "configured": "ok" with an answer SDP, the answer to the publish
	kParticipants,     // "event": "publishers", "unpublished", "joining" or another's "leaving"
	kRemoved,          // "event": this publisher's unasked "leaving": "ok", or the room "destroyed"
	kOtherPluginEvent, // "event" of anything else (e.g. "talking")
	kWebrtcUp,         // "webrtcup"
	kMediaReceiving,   // "media" with "receiving": true
	kMediaMissing,     // "media" with "receiving": false
	kSlowlink,         // "slowlink"
	kHangup,           // "hangup"
	kDetached,         // "detached"
	kSessionTimeout,   // "timeout" of the session, or a keepalive answered "no such session"
	kTrickle,          // "trickle" of a candidate
	kTrickleCompleted, // "trickle" of the end of the candidates
	// The transport's own.
	kSocketLost, // the WebSocket ended without `close`
	kNoAnswer,   // a request's deadline passed
	kSilent,     // a probe not answered in time and nothing else heard
	kHeardAgain, // something came after a silence (the keepalive answered, or anything)
	// The media side's, and the room's own deadline.
	kPipelineError,    // the pipeline did not start or failed (encoder, webrtcbin refusing the answer)
	kPeerFailed,       // ICE or DTLS failed
	kPeerDisconnected, // ICE lost its connection
	kPeerConnected,    // ICE and DTLS connected
	kJoinDeadline,     // the publish not confirmed within the request deadline
	kCount
};

// Where a session is in its life: a login's (no room took it over), a room's joining (the join
// sent, the publish not yet confirmed), a room's publishing (the join's success told), or
// ended (the join failed, or a leave began, or the room was abandoned).
enum class Stage : uint8_t { kLogin, kJoining, kJoined, kEnded, kCount };

enum class Effect : uint8_t {
	kNone,       // nothing changes
	kAnswer,     // the step that waits for it goes on
	kFail,       // the login's, or the join's, one failure
	kPublish,    // the join is answered: the pipeline starts, its offer goes in "publish"
	kTakeAnswer, // webrtcbin takes Janus's answer; one of the two confirmations of the publish
	kConfirm,    // Janus has the PeerConnection up; the other confirmation
	kForward,    // handed on: a candidate to webrtcbin, participants and streams to the observer
	kLog,        // a line in the library's log, within the room's budget
	kInterrupt,  // a cause of an interruption that a later event restores
	kLose,       // a cause of an interruption that nothing restores
	kRestore,    // a cause passes; the last one passing is a restoration
};

struct EventRule {
	JanusEvent event;
	const char *name;
	Effect effects[static_cast<std::size_t>(Stage::kCount)]; // by Stage
};

namespace event_rules {
using enum Effect;
// clang-format off
inline constexpr EventRule kEventRules[] = {
	// event                          name                   login      joining       joined       ended
	{JanusEvent::kAck,               "ack",                {kNone,    kNone,        kNone,       kNone}},
	{JanusEvent::kSuccess,           "success",            {kAnswer,  kNone,        kNone,       kNone}},
	{JanusEvent::kError,             "error",              {kFail,    kFail,        kNone,       kNone}},
	{JanusEvent::kJoined,            "joined",             {kNone,    kPublish,     kNone,       kNone}},
	{JanusEvent::kConfigured,        "configured",         {kNone,    kTakeAnswer,  kNone,       kNone}},
	{JanusEvent::kParticipants,      "participants",       {kNone,    kForward,     kForward,    kForward}},
	{JanusEvent::kRemoved,           "removed",            {kNone,    kFail,        kLose,       kNone}},
	{JanusEvent::kOtherPluginEvent,  "other event",        {kNone,    kNone,        kNone,       kNone}},
	{JanusEvent::kWebrtcUp,          "webrtcup",           {kNone,    kConfirm,     kRestore,    kNone}},
	{JanusEvent::kMediaReceiving,    "media receiving",    {kNone,    kLog,         kRestore,    kNone}},
	{JanusEvent::kMediaMissing,      "media missing",      {kNone,    kLog,         kInterrupt,  kNone}},
	{JanusEvent::kSlowlink,          "slowlink",           {kNone,    kLog,         kLog,        kNone}},
	{JanusEvent::kHangup,            "hangup",             {kNone,    kFail,        kInterrupt,  kNone}},
	{JanusEvent::kDetached,          "detached",           {kNone,    kFail,        kLose,       kNone}},
	{JanusEvent::kSessionTimeout,    "timeout",            {kNone,    kFail,        kLose,       kNone}},
	{JanusEvent::kTrickle,           "trickle",            {kNone,    kForward,     kForward,    kNone}},
	{JanusEvent::kTrickleCompleted,  "trickle completed",  {kNone,    kNone,        kNone,       kNone}},
	{JanusEvent::kSocketLost,        "socket lost",        {kFail,    kFail,        kLose,       kNone}},
	{JanusEvent::kNoAnswer,          "no answer",          {kFail,    kFail,        kNone,       kNone}},
	{JanusEvent::kSilent,            "silent",             {kNone,    kLog,         kInterrupt,  kNone}},
	{JanusEvent::kHeardAgain,        "heard again",        {kNone,    kNone,        kRestore,    kNone}},
	{JanusEvent::kPipelineError,     "pipeline error",     {kNone,    kFail,        kLose,       kNone}},
	{JanusEvent::kPeerFailed,        "ICE failed",         {kNone,    kFail,        kInterrupt,  kNone}},
	{JanusEvent::kPeerDisconnected,  "ICE disconnected",   {kNone,    kNone,        kInterrupt,  kNone}},
	{JanusEvent::kPeerConnected,     "ICE connected",      {kNone,    kNone,        kRestore,    kNone}},
	{JanusEvent::kJoinDeadline,      "join deadline",      {kNone,    kFail,        kNone,       kNone}},
};
// clang-format on
} // namespace event_rules
using event_rules::kEventRules;
static_assert(std::size(kEventRules) == static_cast<std::size_t>(JanusEvent::kCount), "a rule for every event");

constexpr const EventRule &ruleOf(JanusEvent event)
{
	return kEventRules[static_cast<std::size_t>(event)];
}

constexpr Effect effectOf(JanusEvent event, Stage stage)
{
	return ruleOf(event).effects[static_cast<std::size_t>(stage)];
}

constexpr bool rulesInOrder()
{
	for (std::size_t i = 0; i < std::size(kEventRules); ++i) {
		if (static_cast<std::size_t>(kEventRules[i].event) != i) {
			return false;
		}
	}
	return true;
}
static_assert(rulesInOrder(), "the rules in the order of JanusEvent, so that ruleOf is an index");

const char *effectName(Effect effect);
const char *stageName(Stage stage);

// The event an answer to a request is: kSuccess, or what failed (kError, kNoAnswer, kSocketLost).
JanusEvent answerKind(int errorCode);

// The kind of a message by its "janus" field, as far as the name tells it ("pong" is kSuccess;
// "event", "media" and "trickle" are kOtherPluginEvent, kMediaReceiving and kTrickle until
// their content is read); none for a name Janus does not send.
std::optional<JanusEvent> messageKind(std::string_view janus);

// What keeps a live publish interrupted: each event of an interruption has its cause, which
// only an event of the same cause restores.
enum Cause : unsigned {
	kNoCause = 0,
	kSignalling = 1u << 0, // the WebSocket ended or the session timed out
	kHandleDetached = 1u << 1,
	kPipelineFailed = 1u << 2,
	kSilence = 1u << 3,
	kPeer = 1u << 4,
	kHungUp = 1u << 5,
	kAudioMissing = 1u << 6,
	kVideoMissing = 1u << 7,
	kRemovedFromRoom = 1u << 8, // kicked out, or the room destroyed
};

// The cause `event` begins or ends; `video` tells which track a "media" event is about.
Cause causeOf(JanusEvent event, bool video = false);

// What the host is to hear of an event.
enum class Notice : uint8_t {
	kNone,
	kJoinSucceeded,
	kJoinFailed,
	kInterrupted,      // the first cause of an interruption
	kStillInterrupted, // another cause while interrupted (a line only)
	kRestored,         // the last cause passed
};

struct Verdict {
	Effect effect = Effect::kNone;
	Notice notice = Notice::kNone;
	// The first failure of the room (the join's, or a loss that nothing restores): its detail
	// is recorded for qxrtc_failure_detail now, and never again.
	bool recordDetail = false;
};

// One room's course: its stage, the join's two confirmations and the causes of an interruption.
// `take` applies the table to one event; a failure is decided there and only there.
class PublishCourse {
public:
	Stage stage() const { return current; }
	unsigned causes() const { return active; }

	// The join is sent: the session is the room's from now on. False unless the stage is kLogin.
	bool beginJoin();
	// A leave or the room's end: nothing more is told but the leave.
	void end() { current = Stage::kEnded; }

	Verdict take(JanusEvent event, Cause cause = kNoCause);

private:
	Stage current = Stage::kLogin;
	bool answerTaken = false;
	bool webrtcUp = false;
	bool detailRecorded = false;
	unsigned active = 0;
};

} // namespace qxrtc_janus
