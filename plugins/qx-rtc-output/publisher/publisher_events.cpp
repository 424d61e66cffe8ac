/*
 * Drives a publish run from login through room creation and join to leave. Client library
 * callbacks post tasks to ioService, and there dispatchEvent picks the handler, which checks the
 * state, changes it and makes the next library call. Requests that wait for an answer share one
 * step timer, whose expiry is dispatched as if an answer had come. A stop only sets stopRequested
 * while an answer is due, and the handler of that answer then ends the run. Once closing is set,
 * answers are dropped, except that a finished leave is recorded and signalled.
 */
#include <memory>
#include <string>
#include <utility>

#include "kelp/functor_wrapper.h"
#include "kelp/io_service.h"
#include "kelp/timer.h"
#include "publisher/qx_rtc_publisher.h"

// With no ioService the task is dropped silently. Tasks capture a raw publisher pointer, so the
// publisher must outlive whatever is still queued.
template <class Task> void QXRtcPublisher::post(Task task)
{
	if (!ioService) {
		return;
	}
	std::shared_ptr<kelp::FunctorWrapper> wrapper(new kelp::FunctorPost<Task>(std::move(task)));
	ioService->post(wrapper);
}

void QXRtcPublisher::postAnswer(int32_t event)
{
	post([publisher = this, event] { publisher->onAnswer(event); });
}

void QXRtcPublisher::postTurnGranted()
{
	post([publisher = this] {
		// Read when the task runs, not when it is posted, so a close that begins in between still
		// stops it.
		if (!publisher->closing.load(std::memory_order_acquire)) {
			publisher->onTurnGranted();
		}
	});
}

void QXRtcPublisher::onAnswer(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref)
{
	if (closing.load(std::memory_order_acquire)) {
		if (event == PublishEvent_Leave_Room_Success) {
			// Setting the flag under the mutex keeps a waiter that checks it under the same mutex
			// from missing the notification between its check and its sleep.
			std::lock_guard lock(closingMutex);
			leftWhileClosing = true;
			closingChanged.notify_all();
		}
		return;
	}
	dispatchEvent(event, std::move(ref));
	// The answer may have brought the publisher to rest. After a stop during the login, for
	// example, the login's success ends in Leave_Room_Success, and a start that waited can begin
	// here.
	resumeWaitingStart();
}

void QXRtcPublisher::onLoginSuccess()
{
	postAnswer(PublishEvent_Login_Success);
}

void QXRtcPublisher::onLoginFailed()
{
	postAnswer(PublishEvent_Login_Failed);
}

void QXRtcPublisher::onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom)
{
	// The captured reference keeps the new room alive until the task has run.
	post([publisher = this, createdRoom = newRoom] {
		publisher->onAnswer(PublishEvent_Create_Room_Success, createdRoom);
	});
}

void QXRtcPublisher::onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) {}

void QXRtcPublisher::onCreateRoomFailed(int32_t code, const std::string &message)
{
	post([code, text = message, publisher = this] {
		if (!publisher->closing.load(std::memory_order_acquire)) {
			publisher->reportCreateRoomFailed(code, text);
			publisher->resumeWaitingStart();
		}
	});
}

void QXRtcPublisher::onRemoteStreamAdded(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onRemoteStreamRemoved(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onRemoteStreamUpdated(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onParticipantJoined(qxrtc::CountedRef<qxrtc::IParticipant>) {}
void QXRtcPublisher::onParticipantLeft(qxrtc::CountedRef<qxrtc::IParticipant>) {}
void QXRtcPublisher::onParticipantUpdated(qxrtc::CountedRef<qxrtc::IParticipant>) {}
void QXRtcPublisher::onConnectionInterrupted() {}
void QXRtcPublisher::onConnectionRestored() {}

void QXRtcPublisher::onJoinRoomSuccess()
{
	postAnswer(PublishEvent_Join_Room_Success);
}

void QXRtcPublisher::onJoinRoomFailed()
{
	postAnswer(PublishEvent_Join_Room_Failed);
}

void QXRtcPublisher::onLeaveRoomSuccess()
{
	postAnswer(PublishEvent_Leave_Room_Success);
}

// Called after a request to bound the wait for its answer. The steps share stepTimer, so an
// earlier wait is cancelled first. If no timer can be had, the step waits without limit.
void QXRtcPublisher::armStepTimeout()
{
	disarmStepTimeout();
	stepTimer = ioService ? ioService->createTimer() : nullptr;
	if (stepTimer) {
		stepTimer->start(stepTimeoutMs, false, [publisher = this] { publisher->onStepTimeout(); });
	}
}

void QXRtcPublisher::disarmStepTimeout()
{
	if (stepTimer) {
		stepTimer->cancel();
		stepTimer.reset();
	}
}

// Turns silence into an event, so that a timeout takes the same handler as a real answer. A login
// without answer becomes Login_Failed, while a leave without answer counts as done, which lets the
// publisher come to rest. A state with no row dispatches nothing.
void QXRtcPublisher::onStepTimeout()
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
	if (closing.load(std::memory_order_acquire)) {
		return;
	}
	// Dropped before the dispatch, because a handler may arm a new timer in this same field.
	stepTimer.reset();
	const std::string waited = " within " + std::to_string(stepTimeoutMs) + " ms";
	for (const Silence &silence : silences) {
		if (state != silence.state) {
			continue;
		}
		if (silence.event == PublishEvent_Leave_Room_Success) {
			writeLog(2, std::string("RtcSdkClient ") + silence.logged + " not answered" + waited +
					", taken as left");
		} else {
			writeLog(2, std::string("RtcSdkClient ") + silence.logged + " not answered" + waited);
			// Set before the dispatch, since the login and join handlers put in their general text
			// only when this is empty. With 5000 ms it reads "no answer to the login within 5000
			// ms".
			failureDetail = std::string("no answer to ") + silence.step + waited;
		}
		dispatchEvent(silence.event, nullptr);
		// Stops after one row because the dispatch may have changed the state. A failed join with
		// a stop pending moves on to Leave_Room_Process, which the next row would take for a leave
		// without answer.
		break;
	}
	resumeWaitingStart();
}

void QXRtcPublisher::reportCreateRoomFailed(int32_t code, const std::string &message)
{
	if (client()) {
		writeLog(2, "RtcSdkClient create room failed:" + std::to_string(code) + "," + message);
	}
	failureDetail = "the service refused the room (code " + std::to_string(code) + ": " + message + ")";
	dispatchEvent(PublishEvent_Create_Room_Failed, nullptr);
}

// Accepts the same four states as atRest. In any other state the event is logged and dropped, so a
// run in flight is not disturbed.
void QXRtcPublisher::handleLogin()
{
	if (!acceptedIn({PublisherState_Init, PublisherState_Login_Failed, PublisherState_Creat_Room_Failed,
			 PublisherState_Leave_Room_Success})) {
		return;
	}
	changeState(PublisherState_Login_Process);
	if (qxrtc::IRtcClient *current = client()) {
		current->login(userId, clientToken);
		armStepTimeout();
	}
}

void QXRtcPublisher::handleLoginSuccess()
{
	if (!acceptedIn({PublisherState_Login_Process})) {
		return;
	}
	disarmStepTimeout();
	changeState(PublisherState_Login_Success);
	// There is no room to leave yet, so a stopped run gives its turn back and goes straight to
	// Leave_Room_Success.
	if (stopRequested) {
		endClientTurn();
		changeState(PublisherState_Leave_Room_Success);
		return;
	}
	dispatchEvent(PublishEvent_Create_Room, nullptr);
}

void QXRtcPublisher::handleLoginFailed()
{
	if (!acceptedIn({PublisherState_Login_Process})) {
		return;
	}
	disarmStepTimeout();
	changeState(PublisherState_Login_Failed);
	endClientTurn();
	if (failureDetail.empty()) {
		failureDetail = "the service refused the login";
	}
	reportResult();
}

void QXRtcPublisher::handleCreateRoom()
{
	if (!acceptedIn({PublisherState_Login_Success})) {
		return;
	}
	changeState(PublisherState_Creat_Room_Process);
	qxrtc::IRtcClient *current = client();
	if (!current) {
		return;
	}
	// The room's name is liveId alone when loginPin is empty; "live7" with pin "42" gives
	// "live7_42".
	const qxrtc::RoomConfig config{
	    loginPin.empty() ? liveId : liveId + "_" + loginPin,
	    "qx-rtc-output-publish",
	    false,
	    1,
	    serviceAddress,
	    {false, true},
	};
	current->createRoom(&config);
	armStepTimeout();
}

// The state check turns away a room that comes too late: after a timeout the state is
// Creat_Room_Failed, so the room is not kept.
void QXRtcPublisher::handleCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom)
{
	if (!acceptedIn({PublisherState_Creat_Room_Process})) {
		return;
	}
	// A library that reports a room and hands over none has not created one.
	if (!newRoom) {
		failureDetail = "the service reported a room and handed over none";
		// The state is still Creat_Room_Process here, which the failure handler requires.
		dispatchEvent(PublishEvent_Create_Room_Failed, nullptr);
		return;
	}
	disarmStepTimeout();
	changeState(PublisherState_Creat_Room_Success);
	if (stopRequested) {
		// Not kept: released on return, never joined.
		endClientTurn();
		changeState(PublisherState_Leave_Room_Success);
		return;
	}
	qxrtc::CountedRef<qxrtc::IRoom> previous = std::exchange(room, newRoom);
	// A room still held from before must not keep this publisher as its observer once it is
	// let go: it could outlive the publisher.
	if (previous.get() != room.get()) {
		letGoOfRoom(previous);
	}
	roomId = room->roomId();
	room->setObserver(this);
	// The room answers its own observer from here: the client is free for the next publisher.
	endClientTurn();
	tellListener([this](QxrtcPublisherListener &told) { told.onRoomCreated(roomId); });
	dispatchEvent(PublishEvent_Join_Room, nullptr);
}

// Adds no text of its own: the refusal, the timeout and the missing room each set failureDetail
// before they dispatch this event.
void QXRtcPublisher::handleCreateRoomFailed()
{
	if (!acceptedIn({PublisherState_Creat_Room_Process})) {
		return;
	}
	disarmStepTimeout();
	changeState(PublisherState_Creat_Room_Failed);
	endClientTurn();
	reportResult();
}

void QXRtcPublisher::handleJoinRoom()
{
	if (!acceptedIn({PublisherState_Creat_Room_Success})) {
		return;
	}
	changeState(PublisherState_Join_Room_Process);
	qxrtc::IRtcClient *current = client();
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = current ? current->createLocalStream() : nullptr;
	// Without a stream there is nothing to publish: the join has failed before it began.
	if (!stream) {
		// Takes away a stream left from an earlier run, so that nothing more is pushed into it.
		localStream.replace(nullptr);
		failureDetail = "the client library gave no local stream";
		dispatchEvent(PublishEvent_Join_Room_Failed, nullptr);
		return;
	}
	// Set up in full before the media threads can push into it.
	stream->enableTracks(true, true);
	stream->setAudioFormat(true, media.audioSampleRate, media.audioChannels);
	localStream.replace(std::move(stream));
	const qxrtc::JoinList publishOptions;
	const qxrtc::JoinList subscribeOptions;
	// The room is present: handleCreateRoomSuccess stores it before it dispatches Join_Room.
	room->join(publishOptions, subscribeOptions);
	armStepTimeout();
}

void QXRtcPublisher::handleJoinRoomSuccess()
{
	if (!acceptedIn({PublisherState_Join_Room_Process})) {
		return;
	}
	disarmStepTimeout();
	changeState(PublisherState_Join_Room_Success);
	// The stop could not leave while the join was pending. It leaves now, and nothing is published
	// or reported.
	if (stopRequested) {
		dispatchEvent(PublishEvent_Leave_Room, nullptr);
		return;
	}
	if (room) {
		room->startPublishing();
		room->setVideoProfile(media.width, media.height, media.fps);
	}
	reportResult();
}

// Gives no client turn back, unlike the login and creation failures, because that was done when
// the room was created. The resulting state is not at rest: the room must be left before another
// run.
void QXRtcPublisher::handleJoinRoomFailed()
{
	if (!acceptedIn({PublisherState_Join_Room_Process})) {
		return;
	}
	disarmStepTimeout();
	changeState(PublisherState_Join_Room_Failed);
	if (stopRequested) {
		dispatchEvent(PublishEvent_Leave_Room, nullptr);
		return;
	}
	if (failureDetail.empty()) {
		failureDetail = "the room refused the join";
	}
	reportResult();
}

void QXRtcPublisher::handleLeaveRoom()
{
	if (!acceptedIn({PublisherState_Join_Room_Success, PublisherState_Join_Room_Failed})) {
		return;
	}
	if (!room) {
		return;
	}
	changeState(PublisherState_Leave_Room_Process);
	room->leave(true);
	armStepTimeout();
}

void QXRtcPublisher::handleLeaveRoomSuccess()
{
	if (!acceptedIn({PublisherState_Leave_Room_Process})) {
		return;
	}
	disarmStepTimeout();
	if (!room) {
		if (client()) {
			writeLog(1, "RtcSdkClient rtc room is empty,ignore");
		}
		return;
	}
	if (!client()) {
		return;
	}
	changeState(PublisherState_Leave_Room_Success);
	// Reads the id while the room is still held, so it comes before letting go.
	writeLog(1, "RtcSdkClient on leaved room:" + room->roomId());
	letGoOfRoom(room);
}
