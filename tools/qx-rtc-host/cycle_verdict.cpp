/*
 * Judges one cycle's evidence by a chain of tests in which the first match wins, so the order
 * decides which reason is reported.
 */
#include "cycle_verdict.h"

namespace qxhost {

const char *cycleFailure(const CycleEvidence &evidence)
{
	if (evidence.sawFailure) {
		return "status-4";
	}
	if (!evidence.sawPublishing) {
		return "no-status-2";
	}
	// Missing counters are no failure: an empty optional skips its tests, here and for the library
	// below.
	if (const std::optional<RoomCounters> &room = evidence.room;
	    room && (room->videoAccepted == 0 || room->audioAccepted == 0)) {
		return "no-media";
	}
	if (const std::optional<LibraryCounters> &library = evidence.library) {
		if (library->webrtcUps == 0) {
			return "no-webrtcup";
		}
		if (library->videoPushed == 0 || library->audioPushed == 0) {
			return library->turnedAway > 0 ? "media-refused" : "no-media-sent";
		}
	}
	return nullptr;
}

} // namespace qxhost
