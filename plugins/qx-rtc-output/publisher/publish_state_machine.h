#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "publisher/publish_effects.h"
#include "publisher/publisher_state.h"
#include "publisher/qxrtc_publisher_listener.h"
#include "qxrtc/counted_ref.h"
#include "qxrtc/room.h"

class QXRtcPublisherTestPeer;

// The publish state machine of one publisher: log in, create the room, join, publish, leave.
//
// It owns no thread, takes no lock and reads no clock. Whoever drives it calls its
// operations one at a time, on one thread; it acts through its PublishEffects only (library
// calls, the client's turn, timers, reports, log lines), and a timer it arms comes back as
// `onTimer`. Which event each state accepts, and which handler runs, is the table of `dispatch` in
// publish_state_machine.cpp; an event that the state does not accept is refused with the
// line "current publish state is wrong state is:<state>" (level 2) and changes nothing.
//
// What is reported, through the effects: `reportRoomCreated` when a room was created, and
// for each start that the host does not stop, exactly one `reportResult`, a PublishResult:
// Publishing, Login_Failed (login failed or timed out, no turn at the shared client in time,
// or a deferred `initialize` was refused), Create_Room_Failed (room not created, not reported
// in time, or reported without a room) or Join_Room_Failed (join failed or timed out, or no
// local stream). A run that published may end in one more, Connection_Lost. The room id of a
// result is this run's room, or empty before the run has one.
//
// Texts: a failure's detail says why, without the token or the service address; a refused
// login or join carries the library's own reason where it offers one
// (library_failure_detail.h), e.g. "the room refused the join (code 432: ...)". Every text
// that came from the library (a reason, a message, a room id) is redacted, cleaned and cut
// (qx_text::clean) before it reaches a report or a log line, so none spans two lines.
//
// A lost connection: while a run publishes, the room's loss is reported, and so is the
// restoration that follows. When the connection is not restored within the step timeout, the
// run fails once more, with Connection_Lost: the machine goes to Join_Room_Failed and keeps
// the room, which is left as after a failed join (at the next stop or start, or at `close`),
// and a later start begins a new run. A stop ends the wait silently. A loss outside
// publishing, a second loss before the restoration, and a restoration without a loss are
// ignored.
//
// Runs end where the host says:
// - `stop` ends the run wherever it is. While a step waits for the library, the stop is
//   remembered and the run goes no further than that step: a room created afterwards is
//   released, a join that succeeds afterwards is left at once, and nothing more is reported.
// - A start in a failed state begins a new run. A start while a leave, or the answer to a
//   stopped step, is still awaited is carried out when that ends.
// - Every step that waits for the library (login, room creation, join, leave) gives up after
//   the step timeout given with the start: a timed-out login, creation or join fails with its
//   code, a timed-out leave counts as left.
// - Publishers share the process-wide client by taking turns for its client-level steps
//   (client_turn.h): a start that finds the turn taken returns true and begins when its turn
//   comes, or fails with Login_Failed when it has not come within the step timeout. A login
//   or room creation that timed out keeps the turn until its late answer (taken and dropped)
//   or one more step timeout; a start meanwhile waits for that end.
class PublishStateMachine {
public:
	// What a start gives the run.
	struct Start {
		PublishMedia media;
		std::string loginPin;
		std::string clientToken;
		std::string liveId;
		std::string serviceAddress;
		// The pin of the user id when `loginPin` is empty.
		std::string defaultLoginPin;
		int stepTimeoutMs = 0;
	};

	// What `close` leaves to wait for before the publisher goes.
	enum class Awaited { kNothing, kLeave, kLateAnswer };

	// `effects` is not owned and outlives the machine.
	PublishStateMachine(PublishEffects &effects, int stepTimeoutMs);

	PublishStateMachine(const PublishStateMachine &) = delete;
	PublishStateMachine &operator=(const PublishStateMachine &) = delete;

	// The host's operations. `start` is false, with nothing reported, when there is no client,
	// a media parameter is 0, or the client refuses its configuration at once; true otherwise:
	// also when the run waits (for a leave, a stopped step's answer or the client's turn; a
	// refusal of `initialize` then is reported with code 1), and when a run in flight refuses
	// it. `stop` leaves the room when it was joined (or its join failed), or ends the run at
	// the answer to the step in flight, and drops a start that waits.
	bool start(const Start &run);
	void stop();

	// The library's answers, the client's turn and the timers. Each but `onTimer` then begins
	// a start that waited for the machine to come to rest. A login or room creation answer
	// that comes while a timed-out one's late answer is awaited is taken as that one and
	// dropped; a dropped room is released, never observed or joined.
	void onLoginSuccess();
	void onLoginFailed();
	void onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom);
	void onCreateRoomFailed(int32_t code, std::string_view message);
	void onJoinRoomSuccess();
	void onJoinRoomFailed();
	void onLeaveRoomSuccess();
	void onConnectionInterrupted();
	void onConnectionRestored();
	void onTurnGranted();
	void onTimer(PublishTimer timer);

	// Runs the handler that the table gives for `event` in the current state, with `ref`
	// (released on return); numbers outside -1..10 are ignored. PublishEvent_State_Error
	// writes the wrong-state line.
	void dispatch(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref = nullptr);

	// Ends the machine's waits for a publisher that goes: disarms every timer, drops a lost
	// connection's wait, and leaves a room that was joined or may be. Tells what is left to
	// wait for: the leave's answer, or a timed-out client step's late answer (for at most the
	// rest of its timer), or nothing. No handler is to run after it.
	Awaited close();
	// The room held, for the publisher's last release.
	qxrtc::CountedRef<qxrtc::IRoom> takeRoom();

	int32_t state() const { return currentState; }
	const qxrtc::CountedRef<qxrtc::IRoom> &room() const { return heldRoom; }
	const std::string &roomId() const { return currentRoomId; }
	const Start &run() const { return settings; }
	const std::string &userId() const { return currentUserId; }
	int stepTimeoutMs() const { return settings.stepTimeoutMs; }
	bool waitsForTurn() const { return waitingForTurn; }
	bool awaitsLateAnswer() const { return lateAnswerAwaited; }
	bool awaitsRestoration() const { return connectionInterrupted || restorationArmed; }
	// The timer of the shared slot that is armed, if any.
	std::optional<PublishTimer> armedStepTimer() const { return stepTimer; }
	// Sets the step timeout of the run in flight and of the steps that follow; a timer of the
	// shared slot that is armed is armed anew with it.
	void setStepTimeout(int ms);

	// The bound of a text from the library in a report or a log line.
	static constexpr std::size_t kLibraryTextBytes = 512;

private:
	friend class QXRtcPublisherTestPeer;

	bool beginRun(bool atStart);
	bool initializeAndLogIn(bool atStart);
	void resumeWaitingStart();
	// True in the states from which a start begins a new run at once.
	bool atRest() const;
	// A client-level answer: false when it was the awaited late answer, which is dropped.
	bool takeLateAnswer();
	void endClientTurn();
	void endLateAnswerWait();
	void refuse();
	void changeState(PublisherState newState);
	// Reports the state reached, with `failureDetail`, unless the run was stopped.
	void reportResult();
	void report(PublishResult code, const std::string &detail);
	// Text from the library made fit for a report or a log line: the run's secrets redacted,
	// then cleaned and cut to `kLibraryTextBytes`.
	std::string fromLibrary(std::string_view text) const;
	// `generic`, followed by the library's reason when it gives one.
	std::string withLibraryReason(std::string generic, const std::optional<LibraryFailure> &failure) const;

	void armStepTimer(PublishTimer timer);
	void disarmStepTimer();
	void endRestorationWait();

	// The table's handlers; each runs only in the states the table accepts it in.
	void handleLogin(qxrtc::CountedRef<qxrtc::IRoom> &);
	void handleLoginSuccess(qxrtc::CountedRef<qxrtc::IRoom> &);
	void handleLoginFailed(qxrtc::CountedRef<qxrtc::IRoom> &);
	void handleCreateRoom(qxrtc::CountedRef<qxrtc::IRoom> &);
	void handleCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> &newRoom);
	void handleCreateRoomFailed(qxrtc::CountedRef<qxrtc::IRoom> &);
	void handleJoinRoom(qxrtc::CountedRef<qxrtc::IRoom> &);
	void handleJoinRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> &);
	void handleJoinRoomFailed(qxrtc::CountedRef<qxrtc::IRoom> &);
	void handleLeaveRoom(qxrtc::CountedRef<qxrtc::IRoom> &);
	void handleLeaveRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> &);

	// The timers' firings.
	void onStepTimeout();
	void onTurnWaitTimeout();
	void onLateAnswerTimeout();
	void onRestorationTimeout();

	PublishEffects &effects;
	int32_t currentState = PublisherState_Init;
	Start settings;
	std::string currentUserId;
	std::string currentRoomId;
	qxrtc::CountedRef<qxrtc::IRoom> heldRoom;

	// The host stopped the run while its step waits for the library.
	bool stopRequested = false;
	// A start waits: for the machine to come to rest, or for the client's turn.
	bool startWaiting = false;
	bool waitingForTurn = false;
	// A timed-out login or room creation may still be answered: the turn is kept until then.
	bool lateAnswerAwaited = false;
	// Why the run in flight failed, for its report.
	std::string failureDetail;
	std::optional<PublishTimer> stepTimer;
	// A loss of the room's connection awaits its restoration, for `restorationBoundMs`: the
	// bound as it was when the loss came (a start refused meanwhile may change the setting).
	bool connectionInterrupted = false;
	bool restorationArmed = false;
	int restorationBoundMs = 0;
};
