// The exported entry points: the client factory, the control API and its C form.

#include <exception>

#include "qxrtc/rtc_client.h"
#include "qxrtc_loopback/loopback_control.h"
#include "service.h"

namespace qxrtc {

IRtcClient *createQxrtcClient()
{
	// The one client of the process, whoever asks. Null when its threads cannot be made.
	try {
		// Both calls stand inside the try, so a failure while the service itself is made also ends
		// as null. std::thread reports that no thread could be started with std::system_error,
		// which derives from std::exception and is caught here.
		return qxrtc_loopback::detail::Service::instance().createClient();
	} catch (const std::exception &) {
		return nullptr;
	}
}

} // namespace qxrtc

namespace qxrtc_loopback {
namespace {

detail::Service &service()
{
	return detail::Service::instance();
}

} // namespace

void setScript(Step step, Script script)
{
	service().setScript(step, std::move(script));
}

void reset()
{
	service().reset();
}

std::string applySettings(const std::string &settings)
{
	return service().applySettings(settings);
}

bool waitUntilHeld(Step step, std::chrono::milliseconds bound)
{
	return service().waitUntilHeld(step, bound);
}

bool answerHeld(Step step, Script script)
{
	return service().answerHeld(step, std::move(script));
}

int heldCount(Step step)
{
	return service().heldCount(step);
}

void fire(Notification notification, FireArgs args)
{
	service().fire(notification, std::move(args));
}

bool waitUntilIdle(std::chrono::milliseconds bound)
{
	return service().waitUntilIdle(bound);
}

int64_t droppedNotifications()
{
	return service().droppedNotifications();
}

std::vector<Notification> deliveredNotifications()
{
	return service().deliveredNotifications();
}

std::vector<Call> calls()
{
	return service().calls();
}

std::vector<Call> callsOf(CallKind kind)
{
	// This vector belongs to the function, so its entries can be moved out below without touching
	// the service's own record. Walking it front to back keeps the order of the calls.
	std::vector<Call> all = service().calls();
	std::vector<Call> matching;
	for (Call &call : all) {
		if (call.kind == kind) {
			matching.push_back(std::move(call));
		}
	}
	return matching;
}

std::vector<std::string> roomIds()
{
	return service().roomIds();
}

const qxrtc::IRtcClientObserver *clientObserver()
{
	return service().clientObserver();
}

const qxrtc::IRoomObserver *roomObserver(const std::string &roomId)
{
	return service().roomObserver(roomId);
}

std::vector<LogLine> logLines()
{
	return service().logLines();
}

CountedStats countedStats(ObjectKind kind)
{
	// The returned reference is dropped: the call is made for obtaining the service instance
	// before the accounting is read.
	service();
	return qxrtc_common::Accounting::instance().stats(kind);
}

CountedStats countedStats()
{
	return qxrtc_common::Accounting::instance().total();
}

// Asks countedStats for one kind after another, so the text is not a single snapshot: objects made
// or released meanwhile by another thread can show in one kind and not in another. Let the library
// go idle first for a dependable answer.
std::string countedImbalance()
{
	std::string description;
	for (int i = 0; i < kObjectKindCount; ++i) {
		// The cast relies on the kinds being numbered without gaps from 0 to kObjectKindCount - 1.
		const auto kind = static_cast<ObjectKind>(i);
		const CountedStats stats = countedStats(kind);
		if (stats.live == 0 && stats.releasesPastZero == 0 && stats.addRefsOnDead == 0) {
			continue;
		}
		// The separator goes only before the second and later entries, so two unbalanced kinds
		// read as "a: ...; b: ..." with nothing at either end.
		description += (description.empty() ? "" : "; ") + std::string(qxrtc_common::objectKindName(kind)) + ": " +
			       std::to_string(stats.live) + " live, " + std::to_string(stats.releasesPastZero) +
			       " released past zero, " + std::to_string(stats.addRefsOnDead) + " revived";
	}
	return description;
}

MediaStats mediaStats(const std::string &roomId)
{
	// A pointer to an id selects one room, while totalMediaStats passes null to ask for all media
	// together.
	return service().mediaStats(&roomId);
}

MediaStats totalMediaStats()
{
	return service().mediaStats(nullptr);
}

bool startRecording(const std::string &directory)
{
	return service().startRecording(directory);
}

void stopRecording()
{
	service().stopRecording();
}

void flushRecording()
{
	service().flushRecording();
}

void pauseWriter(bool paused)
{
	service().pauseWriter(paused);
}

int writerPoolSize()
{
	return qxrtc_common::RoomRecording::kVideoPoolSize;
}

} // namespace qxrtc_loopback

namespace {

// The fields are filled by position, so their order here must follow QxrtcLoopbackTrackStats.
// Swapping two of the same type, such as accepted and rejected, would still compile and report
// wrong counts.
QxrtcLoopbackTrackStats toC(const qxrtc_loopback::TrackStats &track)
{
	return {track.accepted,      track.rejected, track.firstTimestamp,
		track.lastTimestamp, track.recorded, track.droppedFromRecording};
}

} // namespace

extern "C" int qxrtc_loopback_media_stats(struct QxrtcLoopbackMediaStats *stats)
{
	// The size is tested before anything is written, so a caller built with a smaller struct gets
	// -1 and its memory stays untouched. A larger struct is accepted, and what lies beyond the
	// fields known here is left as it was.
	if (!stats || stats->structSize < sizeof(QxrtcLoopbackMediaStats)) {
		return -1;
	}
	const qxrtc_loopback::MediaStats media = qxrtc_loopback::totalMediaStats();
	const qxrtc_loopback::CountedStats counted = qxrtc_loopback::countedStats();
	stats->video = toC(media.video);
	stats->audio = toC(media.audio);
	// back() on an empty vector is undefined, hence the test. If the list ends with 1280x720,
	// lastWidth becomes 1280 and lastHeight 720.
	stats->lastWidth = media.videoSizes.empty() ? 0 : media.videoSizes.back().first;
	stats->lastHeight = media.videoSizes.empty() ? 0 : media.videoSizes.back().second;
	stats->lastVideoFormat = media.videoFormats.empty() ? 0 : media.videoFormats.back();
	stats->roomsCreated = qxrtc_loopback::detail::Service::instance().roomsCreated();
	stats->liveObjects = counted.live;
	stats->releasesPastZero = counted.releasesPastZero;
	return 0;
}

extern "C" int qxrtc_loopback_flush_recording(void)
{
	// Goes to the service directly because the C++ flushRecording returns nothing, and the
	// service's answer is needed for the result.
	return qxrtc_loopback::detail::Service::instance().flushRecording() ? 0 : -1;
}

extern "C" int qxrtc_loopback_wait_idle(int64_t boundMs)
{
	return qxrtc_loopback::waitUntilIdle(std::chrono::milliseconds(boundMs)) ? 0 : -1;
}
