#pragma once

#include <string>

#include "qxrtc_loopback/loopback_control.h"

namespace qxrtc_loopback::detail {

// The "<roomId>.json" of a recording: the room's media statistics as JSON.
std::string roomSummary(const std::string &roomId, const MediaStats &stats);

} // namespace qxrtc_loopback::detail
