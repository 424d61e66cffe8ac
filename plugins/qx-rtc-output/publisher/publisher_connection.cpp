// The room's connection while a run publishes: a loss is told and waits for its restoration,
// and fails the run when none comes within the step timeout.

#include <memory>
#include <string>

#include "kelp/io_service.h"
#include "kelp/timer.h"
#include "publisher/qx_rtc_publisher.h"

void QXRtcPublisher::handleConnectionInterrupted()
{
	// Before the join's answer the join's own timeout covers a silent service; after a stop or
	// a failure there is nothing left to lose.
	if (state != PublisherState_Join_Room_Success || connectionInterrupted || !room) {
		return;
	}
	connectionInterrupted = true;
	writeLog(2, "RtcSdkClient connection interrupted in room:" + roomId);
	// The bound as it was when the loss came: a start refused meanwhile rereads the setting.
	const int boundMs = stepTimeoutMs;
	restorationTimer = ioService->createTimer();
	if (restorationTimer) {
		restorationTimer->start(boundMs, false,
					[publisher = this, boundMs] { publisher->onRestorationTimeout(boundMs); });
	}
	tellListener([this](QxrtcPublisherListener &told) { told.onConnectionInterrupted(roomId); });
}

void QXRtcPublisher::handleConnectionRestored()
{
	if (state != PublisherState_Join_Room_Success || !connectionInterrupted) {
		return;
	}
	endRestorationWait();
	writeLog(1, "RtcSdkClient connection restored in room:" + roomId);
	tellListener([this](QxrtcPublisherListener &told) { told.onConnectionRestored(roomId); });
}

void QXRtcPublisher::endRestorationWait()
{
	connectionInterrupted = false;
	if (restorationTimer) {
		restorationTimer->cancel();
		restorationTimer.reset();
	}
}

void QXRtcPublisher::onRestorationTimeout(int boundMs)
{
	if (closing.load(std::memory_order_acquire) || !connectionInterrupted) {
		return;
	}
	endRestorationWait();
	const std::string waited = " within " + std::to_string(boundMs) + " ms";
	writeLog(2, "RtcSdkClient connection of room:" + roomId + " not restored" + waited);
	// The room is still held, as after a failed join: the next stop or start leaves it.
	changeState(PublisherState_Join_Room_Failed);
	report(PublishResult_Connection_Lost, "the connection was lost and not restored" + waited);
}
