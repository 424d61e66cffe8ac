// The publisher's two observer faces: each of the client library's notifications, on the
// library's threads, only posts its part to the worker.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kelp/functor_wrapper.h"
#include "kelp/io_service.h"
#include "publisher/qx_rtc_publisher.h"

template <class Handle> void QXRtcPublisher::postNotification(bool answersLeave, Handle handle)
{
	if (!ioService) {
		return;
	}
	auto task = [publisher = this, answersLeave, handle = std::move(handle)] {
		if (publisher->closing.load(std::memory_order_acquire)) {
			if (answersLeave) {
				std::lock_guard lock(publisher->closingMutex);
				publisher->leftWhileClosing = true;
				publisher->closingChanged.notify_all();
			}
			return;
		}
		handle();
		publisher->resumeWaitingStart();
	};
	ioService->post(std::shared_ptr<kelp::FunctorWrapper>(new kelp::FunctorPost<decltype(task)>(std::move(task))));
}

void QXRtcPublisher::postAnswer(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref)
{
	postNotification(event == PublishEvent_Leave_Room_Success, [publisher = this, event, answer = std::move(ref)] {
		publisher->dispatchEvent(event, answer);
	});
}

void QXRtcPublisher::postTurnGranted()
{
	postNotification(false, [publisher = this] { publisher->onTurnGranted(); });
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
	postAnswer(PublishEvent_Create_Room_Success, newRoom);
}

void QXRtcPublisher::onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) {}

void QXRtcPublisher::onCreateRoomFailed(int32_t code, const std::string &message)
{
	postNotification(false,
			 [publisher = this, code, text = message] { publisher->reportCreateRoomFailed(code, text); });
}

void QXRtcPublisher::onRemoteStreamAdded(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onRemoteStreamRemoved(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onRemoteStreamUpdated(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onParticipantJoined(qxrtc::CountedRef<qxrtc::IParticipant>) {}
void QXRtcPublisher::onParticipantLeft(qxrtc::CountedRef<qxrtc::IParticipant>) {}
void QXRtcPublisher::onParticipantUpdated(qxrtc::CountedRef<qxrtc::IParticipant>) {}

void QXRtcPublisher::onConnectionInterrupted()
{
	postNotification(false, [publisher = this] { publisher->handleConnectionInterrupted(); });
}

void QXRtcPublisher::onConnectionRestored()
{
	postNotification(false, [publisher = this] { publisher->handleConnectionRestored(); });
}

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
