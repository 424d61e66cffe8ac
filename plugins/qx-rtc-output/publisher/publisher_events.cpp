#include <memory>
#include <string>
#include <utility>

#include "kelp/functor_wrapper.h"
#include "kelp/io_service.h"
#include "publisher/qx_rtc_publisher.h"

template <class Task> void QXRtcPublisher::post(Task task)
{
	if (!ioService) {
		return;
	}
	std::shared_ptr<kelp::FunctorWrapper> wrapper(new kelp::FunctorPost<Task>(std::move(task)));
	ioService->post(wrapper);
}

void QXRtcPublisher::onLoginSuccess()
{
	post([publisher = this] { publisher->dispatchEvent(PublishEvent_Login_Success, nullptr); });
}

void QXRtcPublisher::onLoginFailed()
{
	post([publisher = this] { publisher->dispatchEvent(PublishEvent_Login_Failed, nullptr); });
}

void QXRtcPublisher::onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom)
{
	post([publisher = this, createdRoom = newRoom] {
		publisher->dispatchEvent(PublishEvent_Create_Room_Success, createdRoom);
	});
}

void QXRtcPublisher::onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) {}

void QXRtcPublisher::onCreateRoomFailed(int32_t code, const std::string &message)
{
	post([code, text = message, publisher = this] { publisher->reportCreateRoomFailed(code, text); });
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
	post([publisher = this] { publisher->dispatchEvent(PublishEvent_Join_Room_Success, nullptr); });
}

void QXRtcPublisher::onJoinRoomFailed()
{
	post([publisher = this] { publisher->dispatchEvent(PublishEvent_Join_Room_Failed, nullptr); });
}

void QXRtcPublisher::onLeaveRoomSuccess()
{
	post([publisher = this] { publisher->dispatchEvent(PublishEvent_Leave_Room_Success, nullptr); });
}

void QXRtcPublisher::reportCreateRoomFailed(int32_t code, const std::string &message)
{
	if (client()) {
		writeLog(2, "RtcSdkClient create room failed:" + std::to_string(code) + "," + message);
	}
	dispatchEvent(PublishEvent_Create_Room_Failed, nullptr);
}

void QXRtcPublisher::handleLogin()
{
	if (!acceptedIn({PublisherState_Init, PublisherState_Leave_Room_Success})) {
		return;
	}
	changeState(PublisherState_Login_Process);
	if (qxrtc::IRtcClient *current = client()) {
		current->login(userId, clientToken);
	}
}

void QXRtcPublisher::handleLoginSuccess()
{
	if (!acceptedIn({PublisherState_Login_Process})) {
		return;
	}
	changeState(PublisherState_Login_Success);
	dispatchEvent(PublishEvent_Create_Room, nullptr);
}

void QXRtcPublisher::handleLoginFailed()
{
	if (!acceptedIn({PublisherState_Login_Process})) {
		return;
	}
	changeState(PublisherState_Login_Failed);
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
	    loginPin.empty() ? liveId : liveId + "_" + loginPin,
	    "qx-rtc-output-publish",
	    false,
	    1,
	    serviceAddress,
	    {false, true},
	};
	current->createRoom(&config);
}

void QXRtcPublisher::handleCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom)
{
	if (!acceptedIn({PublisherState_Creat_Room_Process})) {
		return;
	}
	// A library that reports a room and hands over none has not created one.
	if (!newRoom) {
		dispatchEvent(PublishEvent_Create_Room_Failed, nullptr);
		return;
	}
	changeState(PublisherState_Creat_Room_Success);
	qxrtc::CountedRef<qxrtc::IRoom> previous = std::exchange(room, newRoom);
	// A room still held from before must not keep this publisher as its observer once it is
	// let go: it could outlive the publisher.
	if (previous.get() != room.get()) {
		letGoOfRoom(previous);
	}
	roomId = room->roomId();
	room->setObserver(this);
	if (listener) {
		listener->onRoomCreated(roomId);
	}
	dispatchEvent(PublishEvent_Join_Room, nullptr);
}

void QXRtcPublisher::handleCreateRoomFailed()
{
	if (!acceptedIn({PublisherState_Creat_Room_Process})) {
		return;
	}
	changeState(PublisherState_Creat_Room_Failed);
	reportResult();
}

void QXRtcPublisher::handleJoinRoom()
{
	if (!acceptedIn({PublisherState_Creat_Room_Success})) {
		return;
	}
	changeState(PublisherState_Join_Room_Process);
	qxrtc::IRtcClient *current = client();
	localStream.replace(current ? current->createLocalStream() : nullptr);
	// Without a stream there is nothing to publish: the join has failed before it began.
	qxrtc::ILocalStream *stream = localStream.get();
	if (!stream) {
		dispatchEvent(PublishEvent_Join_Room_Failed, nullptr);
		return;
	}
	stream->enableTracks(true, true);
	stream->setAudioFormat(true, audioSampleRate, audioChannels);
	const qxrtc::JoinList publishOptions;
	const qxrtc::JoinList subscribeOptions;
	room->join(publishOptions, subscribeOptions);
}

void QXRtcPublisher::handleJoinRoomSuccess()
{
	if (!acceptedIn({PublisherState_Join_Room_Process})) {
		return;
	}
	changeState(PublisherState_Join_Room_Success);
	if (room) {
		room->startPublishing();
		room->setVideoProfile(width, height, fps);
	}
	reportResult();
}

void QXRtcPublisher::handleJoinRoomFailed()
{
	if (!acceptedIn({PublisherState_Join_Room_Process})) {
		return;
	}
	changeState(PublisherState_Join_Room_Failed);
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
}

void QXRtcPublisher::handleLeaveRoomSuccess()
{
	if (!acceptedIn({PublisherState_Leave_Room_Process})) {
		return;
	}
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
	writeLog(1, "RtcSdkClient on leaved room:" + room->roomId());
	letGoOfRoom(room);
}
