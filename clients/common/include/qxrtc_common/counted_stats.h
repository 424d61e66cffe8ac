#pragma once

#include <cstdint>

namespace qxrtc_common {

// The kinds of objects a client library hands out by counted reference.
enum class ObjectKind { kRoom, kLocalStream, kRemoteStream, kParticipant };
inline constexpr int kObjectKindCount = 4;

// The counts of one kind, or of all kinds together, since the last reset.
struct CountedStats {
	int64_t created = 0;
	int64_t live = 0; // created and not yet destroyed by their last release
	int64_t addRefs = 0;
	int64_t releases = 0;
	// Releases of an object whose count was already zero. Each is also reported on
	// stderr. A destroyed object's memory is kept until the process exits, so a late
	// release is detected rather than undefined behaviour.
	int64_t releasesPastZero = 0;
	// Add-refs of an object already destroyed by its last release; reported the same way.
	int64_t addRefsOnDead = 0;
};

} // namespace qxrtc_common
