#pragma once

#include "room_monitor.h"

#include <optional>

namespace qxhost {

// What one start-to-stop cycle of the output showed.
struct CycleEvidence {
	bool sawPublishing = false; // a status 2 came
	bool sawFailure = false;    // a status 4 came
	// What the loopback room received in the cycle; empty with another client library.
	std::optional<RoomCounters> room;
	// What the Janus client library counted in the cycle; empty with another client library.
	std::optional<LibraryCounters> library;
};

// Why the cycle did not publish, as the word its result line gives after "reason=", or null
// when it did: a status 4 ("status-4"), no status 2 ("no-status-2"), a loopback room without
// video or audio ("no-media"), and on the Janus library no PeerConnection up on Janus's side
// ("no-webrtcup") or no video or audio taken into the publishing pipeline, turned away
// ("media-refused") or never pushed ("no-media-sent"). The first that applies is given.
const char *cycleFailure(const CycleEvidence &evidence);

} // namespace qxhost
