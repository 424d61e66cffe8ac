#pragma once

// What the Janus client library counts, for tests and for a host that looks it up with dlsym
// (it is absent from other client libraries).

#include <cstdint>

#define QXRTC_JANUS_API __attribute__((visibility("default")))

extern "C" {

struct QxrtcJanusStats {
	uint32_t structSize; // set by the caller to sizeof(struct QxrtcJanusStats)
	// Counted objects (rooms, local streams, remote streams, participants) since load.
	int64_t liveObjects;
	int64_t releasesPastZero;
	int64_t addRefsOnDead;
	// Media of every publishing room since load: records taken into a pool, records that
	// could not be read, queued frames dropped for newer ones (the encoder fell behind),
	// frames refused with every slot busy, and records pushed while no room published.
	int64_t videoPushed;
	int64_t videoRejected;
	int64_t videoDropped;
	int64_t videoRefused;
	int64_t audioPushed;
	int64_t audioRejected;
	int64_t audioDropped;
	int64_t audioRefused;
	int64_t pushedWithoutPublishing;
	// PeerConnections of publishers that came up on Janus's side (its webrtcup events).
	int64_t webrtcUps;
	// Times Janus said that audio or video of a publisher reached it (its media events).
	int64_t mediaReceiving;
	// The last PeerConnection's milliseconds from the start of its publish (once the room is
	// joined) to its offer, and to the webrtcup event for it.
	int64_t lastOfferMs;
	int64_t lastWebrtcUpMs;
	// Connections lost and regained, counted where the library tells the rooms' observers.
	int64_t interruptions;
	int64_t restorations;
	// Candidates Janus trickled for publishers' PeerConnections, handed to webrtcbin.
	int64_t remoteCandidates;
};

// Fills `stats`. Returns 0, or -1 if `stats` is null or its structSize is too small.
QXRTC_JANUS_API int qxrtc_janus_stats(struct QxrtcJanusStats *stats);
}
