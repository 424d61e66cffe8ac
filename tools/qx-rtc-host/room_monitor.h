#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

struct QxrtcLoopbackMediaStats;
struct QxrtcJanusStats;

namespace qxhost {

// Totals of what the room received, as the loopback client library counts them.
struct RoomCounters {
	int64_t videoAccepted = 0;
	int64_t videoRejected = 0;
	int64_t videoDropped = 0; // accepted, but not written to the recording
	int64_t audioAccepted = 0;
	int64_t audioRejected = 0;
	int64_t audioDropped = 0;
	uint64_t firstVideoTimestamp = 0;
	uint64_t firstAudioTimestamp = 0;
	int32_t roomsCreated = 0;

	// What changed since `earlier`; the first timestamps are this reading's.
	RoomCounters since(const RoomCounters &earlier) const;
};

// What the Janus client library counts of its publishing, since it was loaded.
struct LibraryCounters {
	// Frames taken into a publishing pipeline.
	int64_t videoPushed = 0;
	int64_t audioPushed = 0;
	// Frames not sent: dropped for newer ones while the encoder fell behind, or refused with
	// every slot busy.
	int64_t videoDropped = 0;
	int64_t audioDropped = 0;
	// Frames turned away: records that could not be read, or pushed while no room published.
	int64_t turnedAway = 0;
	// Publishers' PeerConnections that came up on Janus's side.
	int64_t webrtcUps = 0;

	LibraryCounters since(const LibraryCounters &earlier) const;
};

// The host's window into the room. It reaches the loopback's plain C entry points without
// linking against it, so the host runs as well with another client library loaded, which
// has no such entry points: then `visible()` is false and every reading is empty.
//
// Make it after the module (and with it the client library) has been loaded. The
// readings may be taken from any thread.
class RoomMonitor {
public:
	RoomMonitor();

	bool visible() const { return readStats != nullptr; }
	// Whether `waitUntilIdle` can wait at all (the loopback's entry point was found).
	bool canWait() const { return waitIdle != nullptr; }
	std::optional<RoomCounters> read() const;
	// Makes the recording's files final; false when the room cannot be seen or does not record.
	bool flushRecording() const;
	// Waits until the library has delivered every notification it owes (a leave's answer,
	// for one); false when the room cannot be seen or `bound` passed first.
	bool waitUntilIdle(std::chrono::milliseconds bound) const;
	// The Janus client library's counters; empty with another library.
	std::optional<LibraryCounters> library() const;

private:
	int (*readStats)(::QxrtcLoopbackMediaStats *) = nullptr;
	int (*flush)() = nullptr;
	int (*waitIdle)(int64_t) = nullptr;
	int (*readJanusStats)(::QxrtcJanusStats *) = nullptr;
};

} // namespace qxhost
