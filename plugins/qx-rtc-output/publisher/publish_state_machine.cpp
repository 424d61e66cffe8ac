// The publish state machine, on the worker: how a run begins, the dispatcher and its handlers
// (each guarded by the states it accepts), the state changes and reports, and the timeouts of
// the steps that wait for the library.

#include <array>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelp/io_service.h"
#include "kelp/timer.h"
#include "publisher/client_observer.h"
#include "publisher/client_turn.h"
#include "publisher/environment_settings.h"
#include "publisher/library_failure_detail.h"
#include "publisher/qx_rtc_publisher.h"
#include "publisher/secret_redaction.h"
#include "qx_base/clean_text.h"

namespace {

// What the client is configured with at every run.
constexpr const char *kAppId = "demo5";
constexpr int16_t kServerPort = 2000;
constexpr const char *kTlsMode = "no-tls";
constexpr const char *kClientType = "obs_win";
constexpr int32_t kClientLogLevel = 0;
constexpr const char *kClientLogPath = "./media.log";
constexpr int64_t kClientLogSizeLimit = int64_t{1} << 30; // 1 GiB

// What every room is created with.
constexpr const char *kRoomLabel = "qx-rtc-output-publish";
constexpr bool kRoomFlag = false;
constexpr int32_t kRoomKind = 1;
constexpr bool kFirstClosingFlag = false;
constexpr bool kSecondClosingFlag = true;

} // namespace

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

bool QXRtcPublisher::beginRun(bool atStart)
{
	startWaiting = false;
	stopRequested = false;
	failureDetail.clear();
	roomId.clear();
	if (!client_turn::request(this, [this] { postTurnGranted(); })) {
		waitingForTurn = true;
		armStepTimeout(); // bounds the wait for the turn
		return true;
	}
	return initializeAndLogIn(atStart);
}

bool QXRtcPublisher::initializeAndLogIn(bool atStart)
{
	qxrtc::IRtcClient *current = client();
	const qxrtc::RtcClientConfig config{
	    .observer = this,
	    .appId = kAppId,
	    .serverHost = settingFromEnvironment(kServerHostVariable, kDefaultServerHost),
	    .serverPort = kServerPort,
	    .tlsMode = kTlsMode,
	    .clientType = kClientType,
	    .logLevel = kClientLogLevel,
	    .logPath = kClientLogPath,
	    .logFileSizeLimit = kClientLogSizeLimit,
	};
	const int32_t result = client_observer::initialize(*current, config);
	if (result != 0) {
		writeLog(3, "RtcSdkClient initialize error :" + std::to_string(result));
		endClientTurn();
		if (!atStart) {
			// The start has long returned true: the run fails as a login that could not be made.
			failureDetail = "the client library refused its configuration (" + std::to_string(result) + ")";
			changeState(PublisherState_Login_Failed);
			reportResult();
		}
		return false;
	}
	dispatchEvent(PublishEvent_Login, nullptr);
	return true;
}

bool QXRtcPublisher::atRest() const
{
	switch (state) {
	case PublisherState_Init:
	case PublisherState_Login_Failed:
	case PublisherState_Creat_Room_Failed:
	case PublisherState_Leave_Room_Success:
		return !waitingForTurn && !lateAnswerAwaited;
	default:
		return false;
	}
}

void QXRtcPublisher::onTurnGranted()
{
	// A stop may have given the turn back since it was granted.
	if (!waitingForTurn || !client_turn::holds(this)) {
		return;
	}
	waitingForTurn = false;
	disarmStepTimeout();
	initializeAndLogIn(false);
}

void QXRtcPublisher::resumeWaitingStart()
{
	if (startWaiting && atRest()) {
		beginRun(false);
	}
}

void QXRtcPublisher::endClientTurn()
{
	waitingForTurn = false;
	if (!lateAnswerAwaited) {
		client_turn::release(this);
	}
}

void QXRtcPublisher::awaitLateAnswer()
{
	lateAnswerAwaited = true;
	lateAnswerDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepTimeoutMs);
}

bool QXRtcPublisher::takeLateAnswer()
{
	if (!lateAnswerAwaited) {
		return false;
	}
	writeLog(1, "RtcSdkClient late answer after the timeout, dropped");
	endLateAnswerWait();
	return true;
}

void QXRtcPublisher::endLateAnswerWait()
{
	lateAnswerAwaited = false;
	disarmStepTimeout();
	endClientTurn();
}

void QXRtcPublisher::onTurnWaitTimeout()
{
	endClientTurn();
	const std::string waited = " within " + std::to_string(stepTimeoutMs) + " ms";
	writeLog(2, "RtcSdkClient no turn at the shared client" + waited);
	failureDetail = "no turn at the shared client" + waited + ": another output's login or room creation held it";
	changeState(PublisherState_Login_Failed);
	reportResult();
}

std::string QXRtcPublisher::fromLibrary(std::string_view text) const
{
	std::string redacted(text);
	redactSecrets(redacted, {serviceAddress, clientToken});
	return qx_text::clean(redacted, kLibraryTextBytes);
}

std::string QXRtcPublisher::withLibraryReason(std::string generic, const void *object) const
{
	const std::optional<LibraryFailure> failure = libraryFailureDetail(object);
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

void QXRtcPublisher::dispatchEvent(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref)
{
	switch (event) {
	case PublishEvent_State_Error:
		if (client()) {
			writeLog(2, "current publish state is wrong state is:" + stateName(state));
		}
		break;
	case PublishEvent_Login:
		handleLogin();
		break;
	case PublishEvent_Login_Success:
		handleLoginSuccess();
		break;
	case PublishEvent_Login_Failed:
		handleLoginFailed();
		break;
	case PublishEvent_Create_Room:
		handleCreateRoom();
		break;
	case PublishEvent_Create_Room_Success:
		handleCreateRoomSuccess(ref);
		break;
	case PublishEvent_Create_Room_Failed:
		handleCreateRoomFailed();
		break;
	case PublishEvent_Join_Room:
		handleJoinRoom();
		break;
	case PublishEvent_Join_Room_Success:
		handleJoinRoomSuccess();
		break;
	case PublishEvent_Join_Room_Failed:
		handleJoinRoomFailed();
		break;
	case PublishEvent_Leave_Room:
		handleLeaveRoom();
		break;
	case PublishEvent_Leave_Room_Success:
		handleLeaveRoomSuccess();
		break;
	default:
		break;
	}
	ref.reset();
}

bool QXRtcPublisher::acceptedIn(std::initializer_list<PublisherState> accepting)
{
	for (PublisherState candidate : accepting) {
		if (state == candidate) {
			return true;
		}
	}
	dispatchEvent(PublishEvent_State_Error, nullptr);
	return false;
}

void QXRtcPublisher::changeState(PublisherState newState)
{
	if (newState == state) {
		if (client()) {
			writeLog(2, "current publish state is the same :" + stateName(newState) + ",ignore");
		}
		return;
	}
	if (client()) {
		writeLog(1, "publish state change:" + stateName(state) + " =====> " + stateName(newState));
	}
	state = newState;
}

void QXRtcPublisher::reportResult()
{
	PublishResult code = PublishResult_Publishing;
	switch (state) {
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
	report(code, code == PublishResult_Publishing ? std::string() : std::exchange(failureDetail, {}));
}

void QXRtcPublisher::report(PublishResult code, const std::string &detail)
{
	if (!listener || stopRequested) {
		return;
	}
	tellListener([&](QxrtcPublisherListener &told) { told.onPublishResult(code, roomId, detail); });
}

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
	stepTimer.reset();
	const std::string waited = " within " + std::to_string(stepTimeoutMs) + " ms";
	if (waitingForTurn) {
		onTurnWaitTimeout();
		return;
	}
	if (lateAnswerAwaited) {
		writeLog(2, "RtcSdkClient no late answer" + waited + ", taken as lost");
		endLateAnswerWait();
		resumeWaitingStart();
		return;
	}
	for (const Silence &silence : silences) {
		if (state != silence.state) {
			continue;
		}
		// The client's answers name no request: the turn is kept for the late one.
		const bool clientStep =
		    silence.state == PublisherState_Login_Process || silence.state == PublisherState_Creat_Room_Process;
		if (clientStep) {
			awaitLateAnswer();
		}
		if (silence.event == PublishEvent_Leave_Room_Success) {
			writeLog(2, std::string("RtcSdkClient ") + silence.logged + " not answered" + waited +
					", taken as left");
		} else {
			writeLog(2, std::string("RtcSdkClient ") + silence.logged + " not answered" + waited);
			failureDetail = std::string("no answer to ") + silence.step + waited;
		}
		dispatchEvent(silence.event, nullptr);
		if (clientStep) {
			armStepTimeout(); // now bounds the wait for the late answer
		}
		break;
	}
	resumeWaitingStart();
}

void QXRtcPublisher::reportCreateRoomFailed(int32_t code, const std::string &message)
{
	const std::string text = fromLibrary(message);
	if (client()) {
		writeLog(2, "RtcSdkClient create room failed:" + std::to_string(code) + "," + text);
	}
	// A stray failure, refused below, must not become the reason of another step's failure.
	if (state == PublisherState_Creat_Room_Process) {
		failureDetail = "the service refused the room (code " + std::to_string(code) + ": " + text + ")";
	}
	dispatchEvent(PublishEvent_Create_Room_Failed, nullptr);
}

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
		failureDetail = withLibraryReason("the service refused the login", client());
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
	const qxrtc::RoomConfig config{
	    .roomName = loginPin.empty() ? liveId : liveId + "_" + loginPin,
	    .roomLabel = kRoomLabel,
	    .roomFlag = kRoomFlag,
	    .roomKind = kRoomKind,
	    .serviceAddress = serviceAddress,
	    .closingFlags = {kFirstClosingFlag, kSecondClosingFlag},
	};
	current->createRoom(&config);
	armStepTimeout();
}

void QXRtcPublisher::handleCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom)
{
	if (!acceptedIn({PublisherState_Creat_Room_Process})) {
		return;
	}
	// A library that reports a room and hands over none has not created one.
	if (!newRoom) {
		failureDetail = "the service reported a room and handed over none";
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
	roomId = qx_text::clean(room->roomId());
	// The room answers its own observer from here; the turn ends once its stream is made.
	room->setObserver(this);
	tellListener([this](QxrtcPublisherListener &told) { told.onRoomCreated(roomId); });
	dispatchEvent(PublishEvent_Join_Room, nullptr);
}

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
	// Made while the turn was held, so bound to this run's room: the client is free now.
	endClientTurn();
	// Without a stream there is nothing to publish: the join has failed before it began.
	if (!stream) {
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
		failureDetail = withLibraryReason("the room refused the join", room.get());
	}
	reportResult();
}

void QXRtcPublisher::handleLeaveRoom()
{
	if (!acceptedIn({PublisherState_Join_Room_Success, PublisherState_Join_Room_Failed})) {
		return;
	}
	endRestorationWait();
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
	writeLog(1, "RtcSdkClient on leaved room:" + qx_text::clean(room->roomId()));
	letGoOfRoom(room);
}
