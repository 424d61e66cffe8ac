#include "room_monitor.h"

// Only for the declarations of the loopback's C interface: the host never links the
// loopback, it finds these entry points at run time.
#include "qxrtc_janus/janus_stats.h"
#include "qxrtc_loopback/loopback_control.h"

#include <dlfcn.h>

namespace qxhost {
namespace {

constexpr const char *kClientLibrary = "libqxrtc_shared.so";

// libobs loads modules with local symbol scope, so the client library that a module pulls
// in is not in the global scope: look there first, then in the loaded library itself.
void *findSymbol(const char *name)
{
	if (void *symbol = dlsym(RTLD_DEFAULT, name)) {
		return symbol;
	}
	void *library = dlopen(kClientLibrary, RTLD_NOW | RTLD_NOLOAD);
	if (library == nullptr) {
		return nullptr;
	}
	void *symbol = dlsym(library, name);
	// Only drops the reference RTLD_NOLOAD took; the library stays loaded for its module.
	dlclose(library);
	return symbol;
}

} // namespace

RoomCounters RoomCounters::since(const RoomCounters &earlier) const
{
	RoomCounters delta = *this;
	delta.videoAccepted -= earlier.videoAccepted;
	delta.videoRejected -= earlier.videoRejected;
	delta.videoDropped -= earlier.videoDropped;
	delta.audioAccepted -= earlier.audioAccepted;
	delta.audioRejected -= earlier.audioRejected;
	delta.audioDropped -= earlier.audioDropped;
	delta.roomsCreated -= earlier.roomsCreated;
	return delta;
}

RoomMonitor::RoomMonitor()
{
	void *statsEntry = findSymbol("qxrtc_loopback_media_stats");
	void *flushEntry = findSymbol("qxrtc_loopback_flush_recording");
	if (statsEntry != nullptr && flushEntry != nullptr) {
		readStats = reinterpret_cast<decltype(&qxrtc_loopback_media_stats)>(statsEntry);
		flush = reinterpret_cast<decltype(&qxrtc_loopback_flush_recording)>(flushEntry);
		waitIdle =
		    reinterpret_cast<decltype(&qxrtc_loopback_wait_idle)>(findSymbol("qxrtc_loopback_wait_idle"));
	}
	readJanusStats = reinterpret_cast<decltype(&qxrtc_janus_stats)>(findSymbol("qxrtc_janus_stats"));
}

std::optional<RoomCounters> RoomMonitor::read() const
{
	if (readStats == nullptr) {
		return std::nullopt;
	}
	QxrtcLoopbackMediaStats stats = {};
	stats.structSize = sizeof stats;
	if (readStats(&stats) != 0) {
		return std::nullopt;
	}
	RoomCounters counters;
	counters.videoAccepted = stats.video.accepted;
	counters.videoRejected = stats.video.rejected;
	counters.videoDropped = stats.video.droppedFromRecording;
	counters.audioAccepted = stats.audio.accepted;
	counters.audioRejected = stats.audio.rejected;
	counters.audioDropped = stats.audio.droppedFromRecording;
	counters.firstVideoTimestamp = stats.video.firstTimestamp;
	counters.firstAudioTimestamp = stats.audio.firstTimestamp;
	counters.roomsCreated = stats.roomsCreated;
	return counters;
}

LibraryCounters LibraryCounters::since(const LibraryCounters &earlier) const
{
	return {videoPushed - earlier.videoPushed,   audioPushed - earlier.audioPushed,
		videoDropped - earlier.videoDropped, audioDropped - earlier.audioDropped,
		turnedAway - earlier.turnedAway,     webrtcUps - earlier.webrtcUps};
}

std::optional<LibraryCounters> RoomMonitor::library() const
{
	if (readJanusStats == nullptr) {
		return std::nullopt;
	}
	QxrtcJanusStats stats = {};
	stats.structSize = sizeof stats;
	if (readJanusStats(&stats) != 0) {
		return std::nullopt;
	}
	return LibraryCounters{stats.videoPushed,
			       stats.audioPushed,
			       stats.videoDropped + stats.videoRefused,
			       stats.audioDropped + stats.audioRefused,
			       stats.videoRejected + stats.audioRejected + stats.pushedWithoutPublishing,
			       stats.webrtcUps};
}

bool RoomMonitor::flushRecording() const
{
	return flush != nullptr && flush() == 0;
}

bool RoomMonitor::waitUntilIdle(std::chrono::milliseconds bound) const
{
	return waitIdle != nullptr && waitIdle(bound.count()) == 0;
}

} // namespace qxhost
