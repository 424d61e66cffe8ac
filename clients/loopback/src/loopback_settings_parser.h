#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "qxrtc_loopback/loopback_control.h"

namespace qxrtc_loopback::detail {

// What the QXRTC_LOOPBACK grammar can say. Entries are `key=value`, separated by ';':
//
//   initialize=<int>                     initialize's result
//   login=ok|fail[:<count>]|hang|hold    fail:<count>: the first <count> logins fail, later ones succeed
//   create-room=ok|fail[:<code>[:<message>]]|noroom|hang|hold
//   local-stream=ok|none
//   join=ok|fail|hang|hold
//   leave=ok|hang|hold
//   delay=<ms>                           every notification later by this much
//   record=<directory>                   record every room's media there
//
// Whitespace around keys and values is ignored; empty entries are allowed. A message
// runs to the end of its entry and cannot hold ';'.
struct LoopbackSettings {
	std::array<Script, kStepCount> scripts{};
	std::optional<std::string> recordDirectory;
};

// Parses `text`. On error returns nothing and sets `error` to a description naming the
// entry at fault.
std::optional<LoopbackSettings> parseLoopbackSettings(std::string_view text, std::string &error);

} // namespace qxrtc_loopback::detail
