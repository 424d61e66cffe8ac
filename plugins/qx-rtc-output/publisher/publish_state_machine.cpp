// The publish state machine: its table, the handlers it names, how a run begins and ends, the
// steps' timeouts, the client's turn and the room's connection.

#include "publisher/publish_state_machine.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "publisher/secret_redaction.h"
#include "qx_base/clean_text.h"

namespace {

// What every room is created with.
constexpr const char *kRoomLabel = "qx-rtc-output-publish";
constexpr bool kRoomFlag = false;
constexpr int32_t kRoomKind = 1;
constexpr bool kFirstClosingFlag = false;
constexpr bool kSecondClosingFlag = true;

// A set of states, one bit each.
using States = uint32_t;
// Builds the bit set that dispatch tests a state against: the states with values 0 and 3 give 1 |
// 8 = 9. It is constexpr so that the transition table can be built at compile time; a state's
// value has to stay below 32 to have a bit.
constexpr States in(std::initializer_list<PublisherState> states)
{
	States set = 0;
	for (PublisherState state : states) {
		set |= States{1} << state;
	}
	return set;
}

// The common tail of the timeout messages: 5000 gives " within 5000 ms".
std::string within(int ms)
{
	return " within " + std::to_string(ms) + " ms";
}

} // namespace

// The state's number is the index into the array, so the names must stay in the order of the
// PublisherState values. A number outside 0 to 11 gives an empty string.
std::string stateName(int32_t state)
{
	static constexpr std::array<const char *, 12> names = {
	    "PublisherState_Init",
	    "PublisherState_Login_Process",
	    "PublisherState_Login_Success",
	    "PublisherState_Login_Failed",
	    "PublisherState_Creat_Room_Process",
	    "PublisherState_Creat_Room_Success",
	    "PublisherState_Creat_Room_Failed",
	    "PublisherState_Join_Room_Process",
	    "PublisherState_Join_Room_Success",
	    "PublisherState_Join_Room_Failed",
	    "PublisherState_Leave_Room_Process",
	    "PublisherState_Leave_Room_Success",
	};
	if (state < 0 || static_cast<std::size_t>(state) >= names.size()) {
		return {};
	}
	return names[static_cast<std::size_t>(state)];
}

// The effects are used for as long as the machine runs and must outlive it. The timeout given here
// holds until the first accepted start, which replaces the settings as a whole, or until
// setStepTimeout.
PublishStateMachine::PublishStateMachine(PublishEffects &newEffects, int stepTimeoutMs) : effects(newEffects)
{
	settings.stepTimeoutMs = stepTimeoutMs;
}

// Looks up the event's row and runs its handler if the current state is in the row's set;
// otherwise the event is logged and changes nothing. Handlers dispatch follow-up events
// themselves, so calls nest: a login success runs through handleLoginSuccess into handleCreateRoom
// before the outer call returns. A handler must therefore have set the state that the follow-up
// event needs before it dispatches.
void PublishStateMachine::dispatch(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref)
{
	using Room = qxrtc::CountedRef<qxrtc::IRoom>;
	struct Transition {
		PublishEvent event;
		States accepting;
		void (PublishStateMachine::*handle)(Room &);
	};
	// Every event the machine takes, the states that accept it, and its handler.
	static constexpr Transition kTransitions[] = {
	    {PublishEvent_Login,
	     in({PublisherState_Init, PublisherState_Login_Failed, PublisherState_Creat_Room_Failed,
		 PublisherState_Leave_Room_Success}),
	     &PublishStateMachine::handleLogin},
	    {PublishEvent_Login_Success, in({PublisherState_Login_Process}), &PublishStateMachine::handleLoginSuccess},
	    {PublishEvent_Login_Failed, in({PublisherState_Login_Process}), &PublishStateMachine::handleLoginFailed},
	    {PublishEvent_Create_Room, in({PublisherState_Login_Success}), &PublishStateMachine::handleCreateRoom},
	    {PublishEvent_Create_Room_Success, in({PublisherState_Creat_Room_Process}),
	     &PublishStateMachine::handleCreateRoomSuccess},
	    {PublishEvent_Create_Room_Failed, in({PublisherState_Creat_Room_Process}),
	     &PublishStateMachine::handleCreateRoomFailed},
	    {PublishEvent_Join_Room, in({PublisherState_Creat_Room_Success}), &PublishStateMachine::handleJoinRoom},
	    {PublishEvent_Join_Room_Success, in({PublisherState_Join_Room_Process}),
	     &PublishStateMachine::handleJoinRoomSuccess},
	    {PublishEvent_Join_Room_Failed, in({PublisherState_Join_Room_Process}),
	     &PublishStateMachine::handleJoinRoomFailed},
	    {PublishEvent_Leave_Room, in({PublisherState_Join_Room_Success, PublisherState_Join_Room_Failed}),
	     &PublishStateMachine::handleLeaveRoom},
	    {PublishEvent_Leave_Room_Success, in({PublisherState_Leave_Room_Process}),
	     &PublishStateMachine::handleLeaveRoomSuccess},
	};
	// This event has no row in the table, so it ends as a log line.
	if (event == PublishEvent_State_Error) {
		refuse();
	}
	for (const Transition &transition : kTransitions) {
		if (transition.event != event) {
			continue;
		}
		// With the state at value 3 the tested bit is 8, which is present in the set 9 and absent
		// from the set 2.
		if (transition.accepting & (States{1} << currentState)) {
			(this->*transition.handle)(ref);
		} else {
			refuse();
		}
		// An event has one row, and the handler may have changed the state by now, so the search
		// stops here.
		break;
	}
	// Drops this call's reference. A room outlives the event through the copy that
	// handleCreateRoomSuccess puts into heldRoom.
	ref.reset();
}

void PublishStateMachine::refuse()
{
	effects.log(2, "current publish state is wrong state is:" + stateName(currentState));
}

// True means that the start was taken, not that it runs: it may wait for the turn, for a late
// answer or for a leave, and later failures go to the listener. False means there is no client, a
// media value is zero, or the library refused its initialization within this very call.
bool PublishStateMachine::start(const Start &run)
{
	if (!effects.hasClient()) {
		return false;
	}
	const PublishMedia &media = run.media;
	if (media.width == 0 || media.height == 0 || media.fps == 0 || media.audioSampleRate == 0 ||
	    media.audioChannels == 0) {
		effects.log(3, "start publish error parameters: " + std::to_string(media.width) + " " +
				   std::to_string(media.height) + " " + std::to_string(media.fps) + " " +
				   std::to_string(media.audioSampleRate) + " " + std::to_string(media.audioChannels));
		return false;
	}

	// Taken whatever comes of this start: a start that waits, or one refused by the run in
	// flight, leaves its settings to what follows.
	settings = run;
	// A liveId of "room7" with the pin "42" gives "room7_42"; an empty pin is replaced by the
	// default pin. Built here so that a start that waits logs in with the latest values.
	currentUserId = run.liveId + "_" + (run.loginPin.empty() ? run.defaultLoginPin : run.loginPin);

	if (waitingForTurn) {
		return true; // the waiting start, with what this one gave
	}
	if (lateAnswerAwaited) {
		startWaiting = true; // begins when the late answer came or was given up
		return true;
	}
	if (atRest()) {
		return beginRun(true);
	}
	switch (currentState) {
	case PublisherState_Join_Room_Failed:
		// The room whose join failed may yet have been joined: leave it before the next run.
		startWaiting = true;
		dispatch(PublishEvent_Leave_Room);
		return true;
	case PublisherState_Leave_Room_Process:
		startWaiting = true;
		return true;
	default:
		// A stopped run still owes an answer; the new start begins once that answer has brought
		// the machine to rest.
		if (stopRequested) {
			startWaiting = true;
			return true;
		}
		// A run in flight, not stopped: it goes on, and refuses this one.
		dispatch(PublishEvent_Login);
		// The refusal goes to the log, and the caller still gets true.
		return true;
	}
}

// Cancels a waiting start and ends the current run. A login, room creation or join in flight
// cannot be called back, so the stop is only noted and the handler of the answer acts on it. In
// the remaining states a leave is dispatched, which the table accepts after a join succeeded or
// failed and refuses elsewhere.
void PublishStateMachine::stop()
{
	startWaiting = false;
	// A start still in line has asked nothing of the client, so leaving the line is all it takes
	// to end it.
	if (waitingForTurn) {
		disarmStepTimer();
		endClientTurn();
	}
	switch (currentState) {
	case PublisherState_Login_Process:
	case PublisherState_Creat_Room_Process:
	case PublisherState_Join_Room_Process:
		if (!stopRequested) {
			stopRequested = true;
			effects.log(1, "RtcSdkClient stop in " + stateName(currentState) +
					   ", the run ends with its answer");
		}
		return;
	default:
		dispatch(PublishEvent_Leave_Room);
		return;
	}
}

void PublishStateMachine::onLoginSuccess()
{
	if (!takeLateAnswer()) {
		dispatch(PublishEvent_Login_Success);
	}
	resumeWaitingStart();
}

void PublishStateMachine::onLoginFailed()
{
	if (!takeLateAnswer()) {
		dispatch(PublishEvent_Login_Failed);
	}
	resumeWaitingStart();
}

void PublishStateMachine::onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom)
{
	// When this is the late answer, newRoom is not passed on: its reference goes when this method
	// returns and the room is never joined.
	if (!takeLateAnswer()) {
		dispatch(PublishEvent_Create_Room_Success, std::move(newRoom));
	}
	resumeWaitingStart();
}

void PublishStateMachine::onCreateRoomFailed(int32_t code, std::string_view message)
{
	if (!takeLateAnswer()) {
		// Redacted and cleaned once, before the text reaches either the log or the report.
		const std::string text = fromLibrary(message);
		effects.log(2, "RtcSdkClient create room failed:" + std::to_string(code) + "," + text);
		// A stray failure, refused below, must not become the reason of another step's failure.
		if (currentState == PublisherState_Creat_Room_Process) {
			failureDetail =
			    "the service refused the room (code " + std::to_string(code) + ": " + text + ")";
		}
		dispatch(PublishEvent_Create_Room_Failed);
	}
	resumeWaitingStart();
}

// Needs no late-answer check, because a room's answers come through the room's own observer. One
// that arrives after the join timed out finds Join_Room_Failed or a later state and is refused by
// the table.
void PublishStateMachine::onJoinRoomSuccess()
{
	dispatch(PublishEvent_Join_Room_Success);
	resumeWaitingStart();
}

void PublishStateMachine::onJoinRoomFailed()
{
	dispatch(PublishEvent_Join_Room_Failed);
	resumeWaitingStart();
}

void PublishStateMachine::onLeaveRoomSuccess()
{
	dispatch(PublishEvent_Leave_Room_Success);
	resumeWaitingStart();
}

void PublishStateMachine::onConnectionInterrupted()
{
	// Before the join's answer the join's own timeout covers a silent service; after a stop or
	// a failure there is nothing left to lose.
	if (currentState == PublisherState_Join_Room_Success && !connectionInterrupted && heldRoom) {
		// Marks the interruption as pending, so a repeated notice neither reports again nor
		// extends the wait.
		connectionInterrupted = true;
		effects.log(2, "RtcSdkClient connection interrupted in room:" + currentRoomId);
		// Remembered apart from the settings, so that the timeout message names the wait that was
		// really armed even if the step timeout changes meanwhile.
		restorationBoundMs = settings.stepTimeoutMs;
		effects.armTimer(PublishTimer::kRestoration, restorationBoundMs);
		restorationArmed = true;
		effects.reportConnectionInterrupted(currentRoomId);
	}
	resumeWaitingStart();
}

void PublishStateMachine::onConnectionRestored()
{
	// A restoration without a pending interruption is not reported, so the listener sees the two
	// in pairs. After the restoration timeout the state is Join_Room_Failed, and a late
	// restoration does not revive the run.
	if (currentState == PublisherState_Join_Room_Success && connectionInterrupted) {
		endRestorationWait();
		effects.log(1, "RtcSdkClient connection restored in room:" + currentRoomId);
		effects.reportConnectionRestored(currentRoomId);
	}
	resumeWaitingStart();
}

void PublishStateMachine::onTurnGranted()
{
	// A stop may have given the turn back since it was granted.
	if (waitingForTurn && effects.holdsTurn()) {
		waitingForTurn = false;
		disarmStepTimer();
		// The start that asked for the turn has already returned true, so a refused initialization
		// has to be reported to the listener.
		initializeAndLogIn(false);
	}
	resumeWaitingStart();
}

void PublishStateMachine::onTimer(PublishTimer timer)
{
	if (timer == PublishTimer::kRestoration) {
		// The timer has fired, so endRestorationWait must not try to disarm it.
		restorationArmed = false;
		onRestorationTimeout();
		return;
	}
	// A fired timer no longer occupies the shared slot. If the slot holds another timer, that one
	// stays armed.
	if (stepTimer == timer) {
		stepTimer.reset();
	}
	switch (timer) {
	case PublishTimer::kStep:
		onStepTimeout();
		break;
	case PublishTimer::kTurnWait:
		onTurnWaitTimeout();
		break;
	case PublishTimer::kLateAnswer:
		onLateAnswerTimeout();
		break;
	// Handled before the switch; named here so that the switch covers each enumerator.
	case PublishTimer::kRestoration:
		break;
	}
}

// Shuts the machine down without dispatching or reporting anything, and tells the caller which
// answer is still owed. The timers are disarmed first, so from here on no timeout of the machine
// bounds that answer. The client's turn is not released here, and the room stays held until
// takeRoom.
PublishStateMachine::Awaited PublishStateMachine::close()
{
	disarmStepTimer();
	endRestorationWait();
	if (lateAnswerAwaited) {
		return Awaited::kLateAnswer;
	}
	if (!heldRoom) {
		return Awaited::kNothing;
	}
	switch (currentState) {
	case PublisherState_Join_Room_Process:
	case PublisherState_Join_Room_Success:
	case PublisherState_Join_Room_Failed:
		// Also sent while the join is unanswered or has failed: a join that merely timed out may
		// still have gone through.
		effects.leaveRoom(*heldRoom);
		return Awaited::kLeave;
	case PublisherState_Leave_Room_Process:
		return Awaited::kLeave;
	default:
		return Awaited::kNothing;
	}
}

// Hands the machine's reference to the caller. Unlike letGoOfRoom, this does not withdraw the
// publisher as the room's observer.
qxrtc::CountedRef<qxrtc::IRoom> PublishStateMachine::takeRoom()
{
	return std::move(heldRoom);
}

// A step wait in progress starts over with the full new time: at 3000 ms into a wait, setting 5000
// lets it run 5000 ms from now. A restoration wait keeps the bound it was armed with.
void PublishStateMachine::setStepTimeout(int ms)
{
	settings.stepTimeoutMs = ms;
	if (stepTimer) {
		armStepTimer(*stepTimer);
	}
}

// Clears what the previous run left, then asks for the turn. stopRequested is reset here and not
// at the end of a run, so a stopped run stays silent until the next one begins.
bool PublishStateMachine::beginRun(bool atStart)
{
	startWaiting = false;
	stopRequested = false;
	failureDetail.clear();
	currentRoomId.clear();
	if (!effects.requestTurn()) {
		// The state itself stays one of the resting ones; this flag is what makes atRest false
		// while the start is in line.
		waitingForTurn = true;
		armStepTimer(PublishTimer::kTurnWait);
		return true;
	}
	return initializeAndLogIn(atStart);
}

// Runs with the turn held. The initialization has to come before the login because it names this
// publisher as the client's observer; without it the login's answer would go to whoever
// initialized last. On refusal the turn is given up, and the failure is either returned to start
// or, when that call is long over, reported.
bool PublishStateMachine::initializeAndLogIn(bool atStart)
{
	const int32_t result = effects.initializeClient();
	if (result != 0) {
		effects.log(3, "RtcSdkClient initialize error :" + std::to_string(result));
		endClientTurn();
		if (!atStart) {
			// The start has long returned true: the run fails as a login that could not be made.
			failureDetail = "the client library refused its configuration (" + std::to_string(result) + ")";
			changeState(PublisherState_Login_Failed);
			reportResult();
		}
		return false;
	}
	dispatch(PublishEvent_Login);
	return true;
}

// Called after an event has been handled in full, not from within the handlers, so a new run does
// not reset fields that an unfinished chain of handlers still uses. beginRun clears startWaiting,
// so a run that fails at once is not retried.
void PublishStateMachine::resumeWaitingStart()
{
	if (startWaiting && atRest()) {
		beginRun(false);
	}
}

// The state alone does not decide: after a login timeout it is Login_Failed, yet the late answer
// is still awaited and a new run would mistake that answer for its own. Join_Room_Failed is not a
// resting state because its room has to be left first.
bool PublishStateMachine::atRest() const
{
	switch (currentState) {
	case PublisherState_Init:
	case PublisherState_Login_Failed:
	case PublisherState_Creat_Room_Failed:
	case PublisherState_Leave_Room_Success:
		return !waitingForTurn && !lateAnswerAwaited;
	default:
		return false;
	}
}

// While a late answer is awaited, whichever login or room creation answer comes next is taken to
// be that one, since the answers name no request. True tells the caller to drop it.
bool PublishStateMachine::takeLateAnswer()
{
	if (!lateAnswerAwaited) {
		return false;
	}
	effects.log(1, "RtcSdkClient late answer after the timeout, dropped");
	endLateAnswerWait();
	return true;
}

// Safe to call from the failure handlers after a timeout: with lateAnswerAwaited set, the turn
// stays. For a timed-out login, handleLoginFailed calls this without effect on the turn, and
// endLateAnswerWait later calls it again to release it.
void PublishStateMachine::endClientTurn()
{
	waitingForTurn = false;
	if (!lateAnswerAwaited) {
		effects.releaseTurn();
	}
}

void PublishStateMachine::endLateAnswerWait()
{
	// Cleared before endClientTurn, which would otherwise keep the turn.
	lateAnswerAwaited = false;
	disarmStepTimer();
	endClientTurn();
}

// The one place where the state is assigned. A change to the same state is logged and skipped, but
// the caller goes on: a second run that fails like the first still reports its result.
void PublishStateMachine::changeState(PublisherState newState)
{
	if (newState == currentState) {
		effects.log(2, "current publish state is the same :" + stateName(newState) + ",ignore");
		return;
	}
	effects.log(1, "publish state change:" + stateName(currentState) + " =====> " + stateName(newState));
	currentState = newState;
}

// Derives the result from the state, so the state must be changed before this is called. States
// without a result report nothing.
void PublishStateMachine::reportResult()
{
	PublishResult code = PublishResult_Publishing;
	switch (currentState) {
	case PublisherState_Join_Room_Success:
		code = PublishResult_Publishing;
		break;
	case PublisherState_Login_Failed:
		code = PublishResult_Login_Failed;
		break;
	case PublisherState_Creat_Room_Failed:
		code = PublishResult_Create_Room_Failed;
		break;
	case PublisherState_Join_Room_Failed:
		code = PublishResult_Join_Room_Failed;
		break;
	default:
		return;
	}
	// The exchange empties failureDetail as it is handed over, so that a later failure is not
	// explained by this one's reason.
	report(code, code == PublishResult_Publishing ? std::string() : std::exchange(failureDetail, {}));
}

void PublishStateMachine::report(PublishResult code, const std::string &detail)
{
	// Whoever stopped the run gets no result for it, be it success or failure.
	if (!stopRequested) {
		effects.reportResult(code, currentRoomId, detail);
	}
}

std::string PublishStateMachine::fromLibrary(std::string_view text) const
{
	std::string redacted(text);
	// Redaction works on the text as the library wrote it; once cleaned, a secret might no longer
	// match literally.
	redactSecrets(redacted, {settings.serviceAddress, settings.clientToken});
	return qx_text::clean(redacted, kLibraryTextBytes);
}

// With the code 7 and the text "expired" this gives "... (code 7: expired)", with the code alone
// "... (code 7)", and with the text alone "... (expired)". With neither, the generic sentence
// stands by itself.
std::string PublishStateMachine::withLibraryReason(std::string generic,
						   const std::optional<LibraryFailure> &failure) const
{
	if (!failure) {
		return generic;
	}
	const std::string reason = fromLibrary(failure->text);
	if (failure->code != 0) {
		return generic + " (code " + std::to_string(failure->code) + (reason.empty() ? "" : ": " + reason) +
		       ")";
	}
	return reason.empty() ? generic : generic + " (" + reason + ")";
}

// Takes the timer by value on purpose: setStepTimeout passes the content of the very slot that
// disarmStepTimer empties first.
void PublishStateMachine::armStepTimer(PublishTimer timer)
{
	disarmStepTimer();
	effects.armTimer(timer, settings.stepTimeoutMs);
	stepTimer = timer;
}

void PublishStateMachine::disarmStepTimer()
{
	if (stepTimer) {
		effects.disarmTimer(*stepTimer);
		stepTimer.reset();
	}
}

// Clears both the pending mark and the timer, so neither a restoration nor a timeout can be
// reported for this interruption any more.
void PublishStateMachine::endRestorationWait()
{
	connectionInterrupted = false;
	if (restorationArmed) {
		effects.disarmTimer(PublishTimer::kRestoration);
		restorationArmed = false;
	}
}

void PublishStateMachine::handleLogin(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	changeState(PublisherState_Login_Process);
	if (effects.hasClient()) {
		effects.logIn(currentUserId, settings.clientToken);
		// If the service stays silent, onStepTimeout turns this wait into a failed login.
		armStepTimer(PublishTimer::kStep);
	}
}

void PublishStateMachine::handleLoginSuccess(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	disarmStepTimer();
	changeState(PublisherState_Login_Success);
	if (stopRequested) {
		endClientTurn();
		// There is no room to leave; this state is used because it is a resting one, from which
		// the next login is accepted.
		changeState(PublisherState_Leave_Room_Success);
		return;
	}
	dispatch(PublishEvent_Create_Room);
}

void PublishStateMachine::handleLoginFailed(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	disarmStepTimer();
	changeState(PublisherState_Login_Failed);
	endClientTurn();
	// After a timeout the reason is already set and is kept: the library did not refuse this login
	// and has no reason to give for it.
	if (failureDetail.empty()) {
		failureDetail = withLibraryReason("the service refused the login", effects.loginFailure());
	}
	reportResult();
}

void PublishStateMachine::handleCreateRoom(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	changeState(PublisherState_Creat_Room_Process);
	if (!effects.hasClient()) {
		return;
	}
	// A liveId of "room7" with the pin "42" names the room "room7_42"; without a pin it is
	// "room7". The default pin goes into the user id but not into the room name.
	const qxrtc::RoomConfig config{
	    .roomName = settings.loginPin.empty() ? settings.liveId : settings.liveId + "_" + settings.loginPin,
	    .roomLabel = kRoomLabel,
	    .roomFlag = kRoomFlag,
	    .roomKind = kRoomKind,
	    .serviceAddress = settings.serviceAddress,
	    .closingFlags = {kFirstClosingFlag, kSecondClosingFlag},
	};
	effects.createRoom(config);
	armStepTimer(PublishTimer::kStep);
}

void PublishStateMachine::handleCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> &newRoom)
{
	// A library that reports a room and hands over none has not created one.
	if (!newRoom) {
		failureDetail = "the service reported a room and handed over none";
		// Dispatched while the state is still Creat_Room_Process, the one in which the table
		// accepts this event; hence the check comes before the change of state.
		dispatch(PublishEvent_Create_Room_Failed);
		return;
	}
	disarmStepTimer();
	changeState(PublisherState_Creat_Room_Success);
	if (stopRequested) {
		// Not kept: released on return, never joined.
		endClientTurn();
		changeState(PublisherState_Leave_Room_Success);
		return;
	}
	// Copies the reference, so the room stays alive when dispatch drops its own.
	qxrtc::CountedRef<qxrtc::IRoom> previous = std::exchange(heldRoom, newRoom);
	// A room still held from before must not keep the publisher as its observer once it is
	// let go: it could outlive the publisher.
	if (previous && previous.get() != heldRoom.get()) {
		effects.letGoOfRoom(previous);
	}
	currentRoomId = qx_text::clean(effects.roomIdOf(*heldRoom));
	// The room answers its own observer from here; the turn ends once its stream is made.
	effects.observeRoom(*heldRoom);
	// Told before the join begins, so the listener knows the room's id ahead of any join result.
	effects.reportRoomCreated(currentRoomId);
	dispatch(PublishEvent_Join_Room);
}

// Asks the library for no reason: the reason was set before the event was dispatched, by
// onCreateRoomFailed, by the empty-room case or by onStepTimeout.
void PublishStateMachine::handleCreateRoomFailed(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	disarmStepTimer();
	changeState(PublisherState_Creat_Room_Failed);
	endClientTurn();
	reportResult();
}

void PublishStateMachine::handleJoinRoom(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	changeState(PublisherState_Join_Room_Process);
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = effects.hasClient() ? effects.createLocalStream() : nullptr;
	// Made while the turn was held, so bound to this run's room: the client is free now.
	endClientTurn();
	// Without a stream (or a room) there is nothing to publish: the join has failed before it
	// began.
	if (!stream || !heldRoom) {
		// Takes away whatever stream the media path still has, so that nothing is pushed into one
		// from an earlier run.
		effects.handOverStream(nullptr, settings.media);
		failureDetail = "the client library gave no local stream";
		dispatch(PublishEvent_Join_Room_Failed);
		return;
	}
	// Set up in full before the media threads can push into it.
	effects.handOverStream(std::move(stream), settings.media);
	effects.joinRoom(*heldRoom);
	armStepTimer(PublishTimer::kStep);
}

void PublishStateMachine::handleJoinRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	disarmStepTimer();
	changeState(PublisherState_Join_Room_Success);
	if (stopRequested) {
		// The leave is accepted because the state already became Join_Room_Success. The run ends
		// without having published or reported anything.
		dispatch(PublishEvent_Leave_Room);
		return;
	}
	if (heldRoom) {
		effects.startPublishing(*heldRoom, settings.media);
	}
	reportResult();
}

void PublishStateMachine::handleJoinRoomFailed(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	disarmStepTimer();
	changeState(PublisherState_Join_Room_Failed);
	if (stopRequested) {
		// A failed join is left as well, since one that timed out may have reached the service
		// after all.
		dispatch(PublishEvent_Leave_Room);
		return;
	}
	if (failureDetail.empty()) {
		failureDetail = withLibraryReason("the room refused the join",
						  heldRoom ? effects.joinFailure(*heldRoom) : std::nullopt);
	}
	reportResult();
}

void PublishStateMachine::handleLeaveRoom(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	// Ends a pending interruption first; otherwise its timeout could fire during the leave.
	endRestorationWait();
	if (!heldRoom) {
		return;
	}
	changeState(PublisherState_Leave_Room_Process);
	effects.leaveRoom(*heldRoom);
	// A leave without an answer is later taken as done, so a silent service cannot hold up the
	// next start.
	armStepTimer(PublishTimer::kStep);
}

void PublishStateMachine::handleLeaveRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> &)
{
	disarmStepTimer();
	if (!heldRoom) {
		effects.log(1, "RtcSdkClient rtc room is empty,ignore");
		return;
	}
	if (!effects.hasClient()) {
		return;
	}
	changeState(PublisherState_Leave_Room_Success);
	// The id is read before letGoOfRoom, which releases the room.
	effects.log(1, "RtcSdkClient on leaved room:" + qx_text::clean(effects.roomIdOf(*heldRoom)));
	effects.letGoOfRoom(heldRoom);
}

// Turns the silence of the step in progress into the event that ends it, so that a timeout and a
// real answer run through the same handlers.
void PublishStateMachine::onStepTimeout()
{
	// Each step that waits, and the event its silence stands for.
	struct Silence {
		PublisherState state;
		const char *logged; // in the library's log
		const char *step;   // in the report
		PublishEvent event;
	};
	static constexpr Silence silences[] = {
	    {PublisherState_Login_Process, "login", "the login", PublishEvent_Login_Failed},
	    {PublisherState_Creat_Room_Process, "create room", "the room creation", PublishEvent_Create_Room_Failed},
	    {PublisherState_Join_Room_Process, "join room", "the join", PublishEvent_Join_Room_Failed},
	    {PublisherState_Leave_Room_Process, "leave room", "the leave", PublishEvent_Leave_Room_Success},
	};
	const std::string waited = within(settings.stepTimeoutMs);
	for (const Silence &silence : silences) {
		if (currentState != silence.state) {
			continue;
		}
		// The client's answers name no request: the turn is kept for the late one.
		const bool clientStep =
		    silence.state == PublisherState_Login_Process || silence.state == PublisherState_Creat_Room_Process;
		if (clientStep) {
			// Set before the dispatch, because the failure handler calls endClientTurn, which
			// keeps the turn when it sees this flag.
			lateAnswerAwaited = true;
		}
		// A leave has no failure event: the silence counts as success, which lets the room go and
		// brings the machine to rest.
		if (silence.event == PublishEvent_Leave_Room_Success) {
			effects.log(2, std::string("RtcSdkClient ") + silence.logged + " not answered" + waited +
					   ", taken as left");
		} else {
			effects.log(2, std::string("RtcSdkClient ") + silence.logged + " not answered" + waited);
			failureDetail = std::string("no answer to ") + silence.step + waited;
		}
		dispatch(silence.event);
		if (clientStep) {
			// Armed after the dispatch, because the failure handler disarms the shared slot.
			armStepTimer(PublishTimer::kLateAnswer);
		}
		// The dispatch may have moved the state on to a later row. When a stopped run's join times
		// out, the state is now Leave_Room_Process, and without this break the leave just sent
		// would be taken as unanswered at once.
		break;
	}
	resumeWaitingStart();
}

void PublishStateMachine::onTurnWaitTimeout()
{
	if (!waitingForTurn) {
		return;
	}
	// Takes the publisher out of the line, so no turn is granted to a start that has already
	// failed.
	endClientTurn();
	const std::string waited = within(settings.stepTimeoutMs);
	effects.log(2, "RtcSdkClient no turn at the shared client" + waited);
	failureDetail = "no turn at the shared client" + waited + ": another output's login or room creation held it";
	changeState(PublisherState_Login_Failed);
	reportResult();
}

void PublishStateMachine::onLateAnswerTimeout()
{
	if (lateAnswerAwaited) {
		effects.log(2, "RtcSdkClient no late answer" + within(settings.stepTimeoutMs) + ", taken as lost");
		// Releases the turn to the next publisher and lets a start held back by this wait begin
		// below.
		endLateAnswerWait();
	}
	resumeWaitingStart();
}

void PublishStateMachine::onRestorationTimeout()
{
	if (!connectionInterrupted) {
		return;
	}
	endRestorationWait();
	const std::string waited = within(restorationBoundMs);
	effects.log(2, "RtcSdkClient connection of room:" + currentRoomId + " not restored" + waited);
	// The room is still held, as after a failed join: the next stop or start leaves it.
	changeState(PublisherState_Join_Room_Failed);
	// Reported directly, because reportResult would give this state the code of a refused join.
	report(PublishResult_Connection_Lost, "the connection was lost and not restored" + waited);
}
