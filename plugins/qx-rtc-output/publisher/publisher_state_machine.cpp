/*
 * Maps each event to its handler and holds what the handlers share: the state check, the state
 * change, the log and the report to the listener. Handlers dispatch further events themselves, so
 * one answer can run several steps before dispatchEvent returns. The state is a plain field, which
 * is why stop goes through ioService like the other steps.
 */
#include <array>
#include <initializer_list>
#include <string>
#include <utility>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "publisher/qx_rtc_publisher.h"

std::string stateName(int32_t state)
{
	// Indexed by the state's value, so the order must match PublisherState.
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

void QXRtcPublisher::stop()
{
	if (!ioService) {
		return;
	}
	auto leave = [this] { stopOnWorker(); };
	ioService->invoke(kelp::FunctionView<void()>(leave));
}

void QXRtcPublisher::stopOnWorker()
{
	// A stop also cancels a start that was waiting for the previous run to end.
	startWaiting = false;
	if (waitingForTurn) {
		endClientTurn();
	}
	switch (state) {
	case PublisherState_Login_Process:
	case PublisherState_Creat_Room_Process:
	case PublisherState_Join_Room_Process:
		// The library still owes an answer, so the stop is only noted. Stopped in state 4, the run
		// ends when the room arrives, in state 11. A second stop changes nothing.
		if (!stopRequested) {
			stopRequested = true;
			writeLog(1, "RtcSdkClient stop in " + stateName(state) + ", the run ends with its answer");
		}
		return;
	default:
		// Takes effect after a join that succeeded or failed; in other states handleLeaveRoom only
		// logs it.
		dispatchEvent(PublishEvent_Leave_Room, nullptr);
		return;
	}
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

// A refusal goes out as State_Error, which only logs. That branch makes no state check of its own,
// so the nested dispatch ends there.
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

// Changes and logs the state but starts nothing; the handler makes the next call itself.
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
	// A stopped run reports nothing, not even a failure.
	if (!listener || stopRequested) {
		return;
	}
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
	// Taking the text empties failureDetail, so it cannot turn up in a later report.
	const std::string detail = code == PublishResult_Publishing ? std::string() : std::exchange(failureDetail, {});
	tellListener([&](QxrtcPublisherListener &told) { told.onPublishResult(code, roomId, detail); });
}

// The log belongs to the client, so without one the text is dropped.
void QXRtcPublisher::writeLog(int32_t level, const std::string &text)
{
	if (qxrtc::IRtcClient *current = client()) {
		current->log(level, text);
	}
}
