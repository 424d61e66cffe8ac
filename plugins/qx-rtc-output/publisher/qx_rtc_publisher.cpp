#include "publisher/qx_rtc_publisher.h"

#include <mutex>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "publisher/client_observer.h"

std::atomic<qxrtc::IRtcClient *> QXRtcPublisher::rtcClient{nullptr};

QXRtcPublisher::QXRtcPublisher(QxrtcPublisherListener *newListener) : listener(newListener)
{
	ioService = std::make_shared<kelp::IOService>();
	ioService->start();
	auto makeClient = [] { ensureClient(); };
	ioService->invoke(kelp::FunctionView<void()>(makeClient));
}

QXRtcPublisher::~QXRtcPublisher()
{
	if (ioService) {
		auto barrier = [] {};
		ioService->invoke(kelp::FunctionView<void()>(barrier));
		ioService->stop();
	}

	// No handler runs any more, but the library may still call the observer faces, which read
	// `ioService`: take both faces back before anything of this publisher is let go (the
	// room's just before the room is released).
	if (qxrtc::IRtcClient *current = client()) {
		client_observer::withdraw(*current, this);
	}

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
	width = newWidth;
	height = newHeight;
	fps = newFps;
	audioSampleRate = newAudioSampleRate;
	audioChannels = newAudioChannels;
	return true;
}

void QXRtcPublisher::letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &heldRoom)
{
	if (heldRoom) {
		heldRoom->setObserver(nullptr);
		heldRoom.reset();
	}
}
