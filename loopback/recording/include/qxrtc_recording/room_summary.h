#pragma once

#include <string>

#include "qxrtc_recording/media_stats.h"

namespace qxrtc_recording {

// The "<roomId>.json" of a recording: the room's media statistics as JSON.
std::string roomSummary(const std::string &roomId, const MediaStats &stats);

} // namespace qxrtc_recording
