#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "janus_events.h"

// Fields of what Janus's VideoRoom sends (answers, events), read without throwing: a field
// that is missing or of another type is absent. Texts are returned as Janus sent them; ids
// are cleaned, since they go to observers and into the log.
namespace qxrtc_janus::videoroom {

// The longest participant or stream id handed on, in bytes.
inline constexpr std::size_t kMaximumIdBytes = 128;

// `object[key]` when `object` is an object and the field a string.
const std::string *text(const nlohmann::json &object, const char *key);
// `object[key]` when it is an array.
const nlohmann::json *array(const nlohmann::json &object, const char *key);
// `object[key]` as an id: a string (string_ids) or a whole number, cleaned and bounded.
std::optional<std::string> id(const nlohmann::json &object, const char *key);
// Whether `object[key]` is the string `expected`.
bool is(const nlohmann::json &object, const char *key, const char *expected);
// What an event Janus pushes unasked is to a room: kRemoved (this publisher's "leaving": "ok",
// or "destroyed"), kParticipants (someone's "publishers", "unpublished", "joining", "leaving"),
// else kOtherPluginEvent.
JanusEvent eventKind(const nlohmann::json &data);

} // namespace qxrtc_janus::videoroom
