// The publisher and its operations: construction, destruction, configureMedia, start and stop,
// each handed to the worker (the pushes are inline in the header).

#include "publisher/qx_rtc_publisher.h"

#include <chrono>
#include <mutex>
#include <string>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "publisher/client_observer.h"
#include "publisher/client_turn.h"
#include "publisher/environment_settings.h"

std::atomic<qxrtc::IRtcClient *> QXRtcPublisher::rtcClient{nullptr};

QXRtcPublisher::QXRtcPublisher(QxrtcPublisherListener *newListener)
    : listener(newListener), stepTimeoutMs(stepTimeoutFromEnvironment())
{
	ioService = std::make_shared<kelp::IOService>();
	ioService->start();
	auto makeClient = [] { ensureClient(); };
	ioService->invoke(kelp::FunctionView<void()>(makeClient));
}

QXRtcPublisher::~QXRtcPublisher()
{
	closing.store(true);
	// A listener call that began before waits out here; none begins after. On the worker the
	// destructor can only be inside such a call, which holds the lock on this very thread.
	if (!ioService || kelp::currentService != ioService.get()) {
		std::lock_guard waitForListenerCall(listenerMutex);
	}
	if (ioService) {
		// A room that was joined, or may be, is left before the publisher goes, and the late
		// answer to a timed-out login or room creation is waited for while the turn is kept
		// for it. Queued tasks run first but do nothing now, except tell of the answer awaited.
		auto until = std::chrono::steady_clock::now();
		auto leaveFirst = [&] {
			disarmStepTimeout();
			endRestorationWait();
			until += std::chrono::milliseconds(stepTimeoutMs);
			if (lateAnswerAwaited) {
				closingAwaits = Answer::kClientStep;
				until = lateAnswerDeadline;
				return;
			}
			if (!room) {
				return;
			}
			switch (state) {
			case PublisherState_Join_Room_Process:
			case PublisherState_Join_Room_Success:
			case PublisherState_Join_Room_Failed:
				room->leave(true);
				closingAwaits = Answer::kLeave;
				break;
			case PublisherState_Leave_Room_Process:
				closingAwaits = Answer::kLeave;
				break;
			default:
				break;
			}
		};
		ioService->invoke(kelp::FunctionView<void()>(leaveFirst));
		if (closingAwaits != Answer::kNone) {
			std::unique_lock lock(closingMutex);
			closingChanged.wait_until(lock, until, [this] {
				return closingAwaits == Answer::kLeave ? leftWhileClosing : clientAnsweredWhileClosing;
			});
		}
		ioService->stop();
	}

	// No handler runs any more, but the library may still call the observer faces, which read
	// `ioService`: take both faces back before anything of this publisher is let go (the
	// room's just before the room is released).
	if (qxrtc::IRtcClient *current = client()) {
		client_observer::withdraw(*current, this);
	}
	client_turn::release(this);

	localStream.replace(nullptr);
	letGoOfRoom(room);
}

// Two publishers made at the same moment on two threads must not make two clients; a factory
// that gives none leaves the next publisher to try again.
void QXRtcPublisher::ensureClient()
{
	static std::mutex creation;
	std::lock_guard lock(creation);
	if (!rtcClient.load(std::memory_order_relaxed)) {
		rtcClient.store(qxrtc::createQxrtcClient(), std::memory_order_release);
	}
}

bool QXRtcPublisher::configureMedia(int32_t newWidth, int32_t newHeight, int32_t newFps, int32_t newAudioSampleRate,
				    int32_t newAudioChannels)
{
	configuredMedia = {newWidth, newHeight, newFps, newAudioSampleRate, newAudioChannels};
	return true;
}

bool QXRtcPublisher::start(const std::string &newLoginPin, const std::string &newClientToken,
			   const std::string &newLiveId, const std::string &newServiceAddress)
{
	if (!ioService) {
		return false;
	}
	auto body = [this, media = configuredMedia, pin = newLoginPin, token = newClientToken, live = newLiveId,
		     address = newServiceAddress] { return startOnWorker(media, pin, token, live, address); };
	return ioService->invoke(kelp::FunctionView<bool()>(body));
}

bool QXRtcPublisher::startOnWorker(const MediaParameters &newMedia, const std::string &newLoginPin,
				   const std::string &newClientToken, const std::string &newLiveId,
				   const std::string &newServiceAddress)
{
	if (!client()) {
		return false;
	}
	if (newMedia.width == 0 || newMedia.height == 0 || newMedia.fps == 0 || newMedia.audioSampleRate == 0 ||
	    newMedia.audioChannels == 0) {
		writeLog(3, "start publish error parameters: " + std::to_string(newMedia.width) + " " +
				std::to_string(newMedia.height) + " " + std::to_string(newMedia.fps) + " " +
				std::to_string(newMedia.audioSampleRate) + " " +
				std::to_string(newMedia.audioChannels));
		return false;
	}

	media = newMedia;
	loginPin = newLoginPin;
	liveId = newLiveId;
	userId = liveId + "_" +
		 (loginPin.empty() ? settingFromEnvironment(kDefaultLoginPinVariable, kDefaultLoginPin) : loginPin);
	clientToken = newClientToken;
	serviceAddress = newServiceAddress;
	stepTimeoutMs = stepTimeoutFromEnvironment();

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
	switch (state) {
	case PublisherState_Join_Room_Failed:
		// The room whose join failed may yet have been joined: leave it before the next run.
		startWaiting = true;
		dispatchEvent(PublishEvent_Leave_Room, nullptr);
		return true;
	case PublisherState_Leave_Room_Process:
		startWaiting = true;
		return true;
	default:
		if (stopRequested) {
			startWaiting = true;
			return true;
		}
		// A run in flight, not stopped: it goes on, and refuses this one.
		dispatchEvent(PublishEvent_Login, nullptr);
		return true;
	}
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
	startWaiting = false;
	if (waitingForTurn) {
		disarmStepTimeout();
		endClientTurn();
	}
	switch (state) {
	case PublisherState_Login_Process:
	case PublisherState_Creat_Room_Process:
	case PublisherState_Join_Room_Process:
		if (!stopRequested) {
			stopRequested = true;
			writeLog(1, "RtcSdkClient stop in " + stateName(state) + ", the run ends with its answer");
		}
		return;
	default:
		dispatchEvent(PublishEvent_Leave_Room, nullptr);
		return;
	}
}

void QXRtcPublisher::letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &heldRoom)
{
	if (heldRoom) {
		heldRoom->setObserver(nullptr);
		heldRoom.reset();
	}
}

void QXRtcPublisher::writeLog(int32_t level, const std::string &text)
{
	if (qxrtc::IRtcClient *current = client()) {
		current->log(level, text);
	}
}
