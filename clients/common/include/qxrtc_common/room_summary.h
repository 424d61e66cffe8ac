#pragma once

#include <string>

#include "qxrtc_common/media_stats.h"

namespace qxrtc_common {

// The "<roomId>.json" of a recording: the room's media statistics as JSON.
std::string roomSummary(const std::string &roomId, const MediaStats &stats);

} // namespace qxrtc_common
