#include "publisher/qx_rtc_publisher.h"

#include <chrono>
#include <mutex>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "publisher/client_observer.h"
#include "publisher/client_turn.h"
#include "publisher/settings.h"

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
		// A room that was joined, or may be, is left before the publisher goes. Queued tasks
		// run first but do nothing now, except tell of the leave's answer.
		bool awaitLeave = false;
		int bound = 0;
		auto leaveFirst = [&] {
			disarmStepTimeout();
			bound = stepTimeoutMs;
			if (!room) {
				return;
			}
			switch (state) {
			case PublisherState_Join_Room_Process:
			case PublisherState_Join_Room_Success:
			case PublisherState_Join_Room_Failed:
				room->leave(true);
				awaitLeave = true;
				break;
			case PublisherState_Leave_Room_Process:
				awaitLeave = true;
				break;
			default:
				break;
			}
		};
		ioService->invoke(kelp::FunctionView<void()>(leaveFirst));
		if (awaitLeave) {
			std::unique_lock lock(closingMutex);
			closingChanged.wait_for(lock, std::chrono::milliseconds(bound),
						[this] { return leftWhileClosing; });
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

void QXRtcPublisher::letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &heldRoom)
{
	if (heldRoom) {
		heldRoom->setObserver(nullptr);
		heldRoom.reset();
	}
}
