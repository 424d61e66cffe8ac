// The publisher's two observer faces: each of the client library's notifications, on the
// library's threads, only posts its part to the worker.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kelp/functor_wrapper.h"
#include "kelp/io_service.h"
#include "publisher/qx_rtc_publisher.h"

// Carries a notification from the thread it arrives on to the worker, where the publisher's state
// is handled. Client answers first pass `takeLateAnswer`, room answers go straight to
// `dispatchEvent`, and connection and turn events have handlers of their own. Once `closing` is
// set no handler runs; a task then only records that the answer it stands for has come, which is
// what the closing thread can wait on. The tasks hold the publisher by plain pointer, so it must
// outlive them.
template <class Handle> void QXRtcPublisher::postNotification(Answer answers, Handle handle)
{
	if (!ioService) {
		return;
	}
	auto task = [publisher = this, answers, handle = std::move(handle)] {
		if (publisher->closing.load(std::memory_order_acquire)) {
			if (answers != Answer::kNone) {
				// The flag changes under the mutex its waiter holds while checking it, so the
				// wake-up cannot fall between that check and the wait.
				std::lock_guard lock(publisher->closingMutex);
				(answers == Answer::kLeave ? publisher->leftWhileClosing
							   : publisher->clientAnsweredWhileClosing) = true;
				publisher->closingChanged.notify_all();
			}
			return;
		}
		handle();
		// Runs even when the handler dropped its answer, since that answer may be what a waiting
		// start was held up by.
		publisher->resumeWaitingStart();
	};
	ioService->post(std::shared_ptr<kelp::FunctorWrapper>(new kelp::FunctorPost<decltype(task)>(std::move(task))));
}

void QXRtcPublisher::postAnswer(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref)
{
	// Only the leave's answer counts while closing: event 10 gives `kLeave`, while a join's 7 or 8
	// gives `kNone` and leaves both flags alone.
	const Answer answers = event == PublishEvent_Leave_Room_Success ? Answer::kLeave : Answer::kNone;
	postNotification(
	    answers, [publisher = this, event, answer = std::move(ref)] { publisher->dispatchEvent(event, answer); });
}

void QXRtcPublisher::postClientAnswer(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref)
{
	// A late room is released with the task, never observed or joined.
	postNotification(Answer::kClientStep, [publisher = this, event, answer = std::move(ref)] {
		// True means the answer belonged to a step already given up, so it must not reach the
		// current run's state.
		if (!publisher->takeLateAnswer()) {
			publisher->dispatchEvent(event, answer);
		}
	});
}

void QXRtcPublisher::postTurnGranted()
{
	postNotification(Answer::kNone, [publisher = this] { publisher->onTurnGranted(); });
}

void QXRtcPublisher::onLoginSuccess()
{
	postClientAnswer(PublishEvent_Login_Success);
}

void QXRtcPublisher::onLoginFailed()
{
	postClientAnswer(PublishEvent_Login_Failed);
}

void QXRtcPublisher::onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom)
{
	postClientAnswer(PublishEvent_Create_Room_Success, newRoom);
}

void QXRtcPublisher::onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) {}

// Skips `postClientAnswer` because an event number alone could not carry the code and message; the
// text is copied since the task runs after this call returns.
void QXRtcPublisher::onCreateRoomFailed(int32_t code, const std::string &message)
{
	// Carried whole: it is redacted before it is cut.
	postNotification(Answer::kClientStep, [publisher = this, code, text = message] {
		if (!publisher->takeLateAnswer()) {
			publisher->reportCreateRoomFailed(code, text);
		}
	});
}

void QXRtcPublisher::onRemoteStreamAdded(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onRemoteStreamRemoved(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onRemoteStreamUpdated(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onParticipantJoined(qxrtc::CountedRef<qxrtc::IParticipant>) {}
void QXRtcPublisher::onParticipantLeft(qxrtc::CountedRef<qxrtc::IParticipant>) {}
void QXRtcPublisher::onParticipantUpdated(qxrtc::CountedRef<qxrtc::IParticipant>) {}

void QXRtcPublisher::onConnectionInterrupted()
{
	postNotification(Answer::kNone, [publisher = this] { publisher->handleConnectionInterrupted(); });
}

void QXRtcPublisher::onConnectionRestored()
{
	postNotification(Answer::kNone, [publisher = this] { publisher->handleConnectionRestored(); });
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
