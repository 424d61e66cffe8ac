#pragma once

// Reading JSON that came from a server: parsed with a bound on its nesting, and read field by
// field with each field's type checked, so that nothing a server writes throws or recurses
// deeply. Nothing here throws but std::bad_alloc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qxrtc_janus::json_reading {

// Janus's messages nest four or five levels; nlohmann's copy and dump recurse once per level.
inline constexpr int kMaxDepth = 64;

// `text` as one JSON value, or nullopt when it is not JSON (incl. ill-formed UTF-8) or nests
// arrays and objects deeper than `maxDepth`, which is checked before anything is built.
std::optional<nlohmann::json> parse(std::string_view text, int maxDepth = kMaxDepth);

// The member `key` of `object`: null when `object` is not an object or has no such member,
// or when the member is not of the type asked for.
const nlohmann::json *member(const nlohmann::json &object, const char *key);
const nlohmann::json *objectAt(const nlohmann::json &object, const char *key);
const std::string *stringAt(const nlohmann::json &object, const char *key);
std::optional<bool> boolAt(const nlohmann::json &object, const char *key);
// A non-negative integer (never a float).
std::optional<uint64_t> unsignedAt(const nlohmann::json &object, const char *key);

// An error code: a positive integer in int's range; nullopt for anything else (0, negative,
// a float, a string, too big).
std::optional<int> errorCode(const nlohmann::json *value);

} // namespace qxrtc_janus::json_reading
