#pragma once

// Steering and inspection of the loopback RTC service that `libqxrtc_shared.so` runs in
// the process.
//
// The loopback implements the client library's interfaces (qxrtc/rtc_client.h) without a
// network: every answer of the "service" is a notification delivered later on the
// library's own delivery thread, never inside the caller's call. By default every step
// succeeds. A test steers the outcomes, fires notifications on demand, waits for the
// library to be idle and reads back everything the library saw, without sleeping.
//
// Threads: every function here may be called from any thread, concurrently with the
// client library's own calls. Waiting is meaningless on the delivery thread: there
// `waitUntilIdle` returns false at once and `waitUntilHeld` only tells whether a call
// is held.
//
// Observer replacement (`IRoom::setObserver`, `IRtcClient::initialize`) waits for a
// delivery in progress, so an observer must not wait for a thread that may be replacing
// it; a publisher's observer only posts to its worker and never waits.
//
// Lifetime: the client made by `qxrtc::createQxrtcClient` lives for the whole process;
// `reset` brings the loopback back to its initial state between tests without
// destroying it.
//
// Example:
//
//   qxrtc_loopback::reset();
//   qxrtc_loopback::Script fail;
//   fail.outcome = qxrtc_loopback::Outcome::kFail;
//   fail.code = -7;
//   fail.message = "quota exceeded";
//   qxrtc_loopback::setScript(qxrtc_loopback::Step::kCreateRoom, fail);
//   ... start the publisher ...
//   ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
//   EXPECT_EQ(qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kCreateRoom).size(), 1u);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qxrtc/room_config.h"
#include "qxrtc/rtc_client_config.h"
#include "qxrtc_common/counted_stats.h"
#include "qxrtc_common/log_line.h"
#include "qxrtc_common/media_stats.h"

#define QXRTC_LOOPBACK_API __attribute__((visibility("default")))

namespace qxrtc {
class IRoomObserver;
class IRtcClientObserver;
} // namespace qxrtc

namespace qxrtc_loopback {

// The bound every waiting function uses unless told otherwise: a guard against a hang,
// not a timing expectation.
inline constexpr std::chrono::milliseconds kDefaultWaitBound{30000};

// ---------------------------------------------------------------------------------------
// Scripted outcomes
// ---------------------------------------------------------------------------------------

// The steps whose outcome a test can script.
enum class Step {
	kInitialize,        // IRtcClient::initialize (answers at once: `code` is its result)
	kLogin,             // IRtcClient::login -> onLoginSuccess / onLoginFailed
	kCreateRoom,        // IRtcClient::createRoom -> onCreateRoomSuccess / onCreateRoomFailed
	kCreateLocalStream, // IRtcClient::createLocalStream (answers at once)
	kJoin,              // IRoom::join -> onJoinRoomSuccess / onJoinRoomFailed
	kLeave,             // IRoom::leave -> onLeaveRoomSuccess
};
inline constexpr int kStepCount = 6;

enum class Outcome {
	kSucceed,
	// Login: onLoginFailed. Create-room: onCreateRoomFailed(code, message). Join:
	// onJoinRoomFailed. Create-local-stream: an empty reference. Leave: like kNeverAnswer
	// (the interface has no failure notification for leave).
	kFail,
	// Create-room only: onCreateRoomSuccess with an empty reference.
	kSucceedWithoutRoom,
	// The call returns and no notification ever follows.
	kNeverAnswer,
	// The call returns; its answer waits until the test gives one with `answerHeld`.
	kHold,
};

// What one step does. For kInitialize only `code` matters (0 is success; used when the
// outcome is kSucceed or kFail alike). `delay` postpones the notification on the
// delivery thread (later notifications queue behind it); it never delays the call.
struct Script {
	Outcome outcome = Outcome::kSucceed;
	int32_t code = 0;    // onCreateRoomFailed code; initialize result
	std::string message; // onCreateRoomFailed message
	std::chrono::milliseconds delay{0};
	// How many calls of the step this script applies to before the step falls back to
	// the default script (succeed, no delay); 0 applies it to every later call.
	int times = 0;
};

// Sets the script of `step` for its following calls, replacing the one set before.
QXRTC_LOOPBACK_API void setScript(Step step, Script script);

// Returns the loopback to its state at load: default scripts, no held steps, no rooms
// observed, records, counts and statistics cleared, recording off (files of an earlier
// recording are made final first), the client's observer withdrawn. Pending
// notifications are discarded and a delivery in progress is waited for. The settings of
// QXRTC_LOOPBACK are applied again. Counted objects made before the reset stay valid;
// their later add-refs and releases no longer count in the totals, except releases past
// zero, which are always counted.
QXRTC_LOOPBACK_API void reset();

// Applies settings written in the grammar of the environment variable QXRTC_LOOPBACK
// (see the README): scripts, delay, recording directory. Returns an empty string, or a
// description of the first error, in which case nothing of `settings` is applied and
// the default scripts are in force.
QXRTC_LOOPBACK_API std::string applySettings(const std::string &settings);

// ---------------------------------------------------------------------------------------
// Held steps (for interleavings)
// ---------------------------------------------------------------------------------------

// Waits until a call of `step` scripted kHold has been made and not yet answered.
// Returns false if none arrives within `bound`.
QXRTC_LOOPBACK_API bool waitUntilHeld(Step step, std::chrono::milliseconds bound = kDefaultWaitBound);

// Answers the oldest held call of `step` as `script` says (its `times` is ignored; an
// outcome of kHold is treated as kNeverAnswer). The notification is delivered later on
// the delivery thread, as for an unheld call. Returns false when no call is held.
QXRTC_LOOPBACK_API bool answerHeld(Step step, Script script);

// How many calls of `step` are held now.
QXRTC_LOOPBACK_API int heldCount(Step step);

// ---------------------------------------------------------------------------------------
// Notifications on demand
// ---------------------------------------------------------------------------------------

enum class Notification {
	// To the client's observer (the one named by the last initialize):
	kLoginSuccess,
	kLoginFailed,
	kCreateRoomSuccess, // with a fresh room, or an empty reference if `withoutRoom`
	kRoomInvitation,    // with a fresh room (ignored by a publisher)
	kCreateRoomFailed,  // with `code` and `message`
	// To the observer of a room (`roomId`, or the room created last when empty):
	kJoinRoomSuccess,
	kJoinRoomFailed,
	kLeaveRoomSuccess,
	kRemoteStreamAdded, // this and the five below with a fresh counted object
	kRemoteStreamRemoved,
	kRemoteStreamUpdated,
	kParticipantJoined,
	kParticipantLeft,
	kParticipantUpdated,
	kConnectionInterrupted,
	kConnectionRestored,
};

struct FireArgs {
	int32_t code = 0;
	std::string message;
	bool withoutRoom = false;
	std::string roomId; // room notifications: the room's id; empty: the room created last
};

// Queues `notification` for the delivery thread, behind those already pending, and
// returns. It reaches the observer current at the time of delivery; with no observer,
// no room, or a room already destroyed by its last release, it is dropped and counted
// in `droppedNotifications`.
QXRTC_LOOPBACK_API void fire(Notification notification, FireArgs args = {});

// Waits until no notification is pending, scheduled with a delay, or in delivery. Held
// and never-answered steps do not count as pending. Returns false if the bound passes.
QXRTC_LOOPBACK_API bool waitUntilIdle(std::chrono::milliseconds bound = kDefaultWaitBound);

// Notifications that found no observer and were dropped since the last reset.
QXRTC_LOOPBACK_API int64_t droppedNotifications();

// Notifications delivered since the last reset, in order of delivery.
QXRTC_LOOPBACK_API std::vector<Notification> deliveredNotifications();

// ---------------------------------------------------------------------------------------
// What the library saw
// ---------------------------------------------------------------------------------------

enum class CallKind {
	kCreateClient, // createQxrtcClient
	kInitialize,
	kLogin,
	kCreateRoom,
	kCreateLocalStream,
	kLog,
	kRoomSetObserver,
	kRoomJoin,
	kRoomLeave,
	kRoomStartPublishing,
	kRoomSetVideoProfile,
	kRoomId,
	kStreamEnableTracks,
	kStreamSetAudioFormat,
};

// One call into the library, with copies of everything it was given. Only the fields of
// the call's kind are set. Frame pushes are not recorded here (see MediaStats).
struct Call {
	CallKind kind{};
	std::string roomId;    // room calls: the room's id
	uint64_t streamId = 0; // stream calls and kCreateLocalStream: the stream's serial (0 = none made)
	int32_t result = 0;    // the value the call returned, where it returns one

	std::optional<qxrtc::RtcClientConfig> clientConfig; // kInitialize
	std::string userId;                                 // kLogin
	std::string token;                                  // kLogin
	std::optional<qxrtc::RoomConfig> roomConfig;        // kCreateRoom
	qxrtc::JoinList publishOptions;                     // kRoomJoin
	qxrtc::JoinList subscribeOptions;                   // kRoomJoin
	bool stopPublishing = false;                        // kRoomLeave
	const qxrtc::IRoomObserver *roomObserver = nullptr; // kRoomSetObserver
	int32_t width = 0, height = 0, fps = 0;             // kRoomSetVideoProfile
	bool audio = false, video = false;                  // kStreamEnableTracks
	bool enabled = false;                               // kStreamSetAudioFormat
	int32_t sampleRate = 0, channels = 0;               // kStreamSetAudioFormat
	int32_t level = 0;                                  // kLog
	std::string text;                                   // kLog, as given (not redacted)
	std::string threadName;                             // "delivery" when made from the delivery thread, else ""
};

// Every call since the last reset, in order.
QXRTC_LOOPBACK_API std::vector<Call> calls();
// The calls of one kind since the last reset, in order.
QXRTC_LOOPBACK_API std::vector<Call> callsOf(CallKind kind);

// Ids of the rooms made since the last reset, in order of creation. Each id is the
// loopback's own ("loopback-room-<n>"), never derived from the service address.
QXRTC_LOOPBACK_API std::vector<std::string> roomIds();

// The observer currently set on the client (by the last initialize) and on a room.
QXRTC_LOOPBACK_API const qxrtc::IRtcClientObserver *clientObserver();
QXRTC_LOOPBACK_API const qxrtc::IRoomObserver *roomObserver(const std::string &roomId);

// The last lines (at most 256) written to the log since the last reset, as written
// (redacted, cleaned, bursts collapsed, without the timestamp prefix), with their level; the
// library's own lines included (level 0). Every call of `IRtcClient::log` is in `calls`.
using qxrtc_common::LogLine;
QXRTC_LOOPBACK_API std::vector<LogLine> logLines();

// ---------------------------------------------------------------------------------------
// Counted-object accounting
// ---------------------------------------------------------------------------------------

// The kinds counted and their counts (qxrtc_common/counted_stats.h).
using qxrtc_common::CountedStats;
using qxrtc_common::kObjectKindCount;
using qxrtc_common::ObjectKind;

// Counts since the last reset: of one kind, or of all kinds together.
QXRTC_LOOPBACK_API CountedStats countedStats(ObjectKind kind);
QXRTC_LOOPBACK_API CountedStats countedStats();

// Empty when every kind balances since the last reset: none live, none released past
// zero, none added to after its last release. Otherwise a description of each kind that
// does not, e.g. "room: 1 live, 0 released past zero, 0 revived".
QXRTC_LOOPBACK_API std::string countedImbalance();

// ---------------------------------------------------------------------------------------
// Media statistics
// ---------------------------------------------------------------------------------------

// The counts of a room's media (qxrtc_common/media_stats.h): accepted and rejected
// records with the reasons, timestamps, recorded and dropped records, shapes seen.
using qxrtc_common::kRejectReasonCount;
using qxrtc_common::MediaStats;
using qxrtc_common::RejectReason;
using qxrtc_common::TrackStats;

// Media pushed into local streams since the last reset. A local stream is attributed to
// the room created last before `createLocalStream` made it (or to no room).
QXRTC_LOOPBACK_API MediaStats mediaStats(const std::string &roomId);
QXRTC_LOOPBACK_API MediaStats totalMediaStats();

// ---------------------------------------------------------------------------------------
// Recording
// ---------------------------------------------------------------------------------------

// Starts recording each room's accepted media into `directory` (created if needed):
// per room "<roomId>.y4m" (I420; NV12 converted), "<roomId>.wav" (16-bit stereo
// 48000 Hz), "<roomId>.png" (the latest frame, BT.601 limited range to RGB) and
// "<roomId>.json" (a summary: counts, formats, sizes, timestamps, rejected and dropped).
// Rooms that exist and have not been left start recording now, later rooms when they are
// created. Video of another size than the room's first frame, and audio of another rate
// than 48000 Hz, is counted as dropped from the recording. Once a room's leave was
// answered its recording is closed: later frames of its streams are counted, not
// recorded. Returns false if the directory cannot be used.
//
// Files are final (complete and readable, summary up to date) after the room's leave was
// answered (before the observer hears of it), after `flushRecording` returns, after
// `stopRecording` or `reset` return, and at normal process exit (`exit` or a return from
// `main`).
QXRTC_LOOPBACK_API bool startRecording(const std::string &directory);
QXRTC_LOOPBACK_API void stopRecording();

// Writes everything accepted so far and makes every file final; waits for the writer.
QXRTC_LOOPBACK_API void flushRecording();

// Pauses the recording writer: pushes go on, and once the fixed pool of frame buffers is
// full further frames are dropped from the recording and counted. For tests of drops.
QXRTC_LOOPBACK_API void pauseWriter(bool paused);

// The number of video frames the writer's pool holds per room (audio has a pool of its
// own, four times as many blocks): with the writer paused, this many frames are
// recorded and every later one is dropped. Frames over 32 MB get fewer buffers (at
// least two), so that a pool stays within 256 MB.
QXRTC_LOOPBACK_API int writerPoolSize();

} // namespace qxrtc_loopback

// ---------------------------------------------------------------------------------------
// Plain C entry points, for a host that finds them with dlsym without linking (and runs
// as well with another client library in place, where they are absent).
// ---------------------------------------------------------------------------------------

extern "C" {

struct QxrtcLoopbackTrackStats {
	int64_t accepted;
	int64_t rejected;
	uint64_t firstTimestamp;
	uint64_t lastTimestamp;
	int64_t recorded;
	int64_t droppedFromRecording;
};

struct QxrtcLoopbackMediaStats {
	uint32_t structSize; // set by the caller to sizeof(struct QxrtcLoopbackMediaStats)
	QxrtcLoopbackTrackStats video;
	QxrtcLoopbackTrackStats audio;
	int32_t lastWidth; // of the last accepted video record; 0 if none
	int32_t lastHeight;
	int32_t lastVideoFormat;
	int32_t roomsCreated;
	int64_t liveObjects;
	int64_t releasesPastZero;
};

// Fills `stats` with the totals since the last reset. Returns 0, or -1 if `stats` is
// null or its structSize is smaller than this library's struct.
QXRTC_LOOPBACK_API int qxrtc_loopback_media_stats(struct QxrtcLoopbackMediaStats *stats);

// As qxrtc_loopback::flushRecording. Returns 0, or -1 when not recording.
QXRTC_LOOPBACK_API int qxrtc_loopback_flush_recording(void);

// As qxrtc_loopback::waitUntilIdle with a bound of `boundMs` milliseconds. Returns 0 once
// idle, -1 if the bound passed (or when called from the delivery thread).
QXRTC_LOOPBACK_API int qxrtc_loopback_wait_idle(int64_t boundMs);
}
