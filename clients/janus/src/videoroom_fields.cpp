/*
 * Reads single fields of the VideoRoom's JSON and classifies its events. A value that is no
 * object, a missing key or a wrong type gives null, nullopt or false instead of an exception.
 * Returned pointers point into the caller's JSON and last no longer than it does.
 */
#include "videoroom_fields.h"

#include "qx_base/clean_text.h"

namespace qxrtc_janus::videoroom {
namespace {

const nlohmann::json *field(const nlohmann::json &object, const char *key)
{
	if (!object.is_object()) {
		return nullptr;
	}
	const auto found = object.find(key);
	return found == object.end() ? nullptr : &*found;
}

} // namespace

const std::string *text(const nlohmann::json &object, const char *key)
{
	const nlohmann::json *value = field(object, key);
	return value && value->is_string() ? value->get_ptr<const std::string *>() : nullptr;
}

const nlohmann::json *array(const nlohmann::json &object, const char *key)
{
	const nlohmann::json *value = field(object, key);
	return value && value->is_array() ? value : nullptr;
}

std::optional<std::string> id(const nlohmann::json &object, const char *key)
{
	const nlohmann::json *value = field(object, key);
	if (!value) {
		return std::nullopt;
	}
	if (value->is_string()) {
		return qx_text::clean(*value->get_ptr<const std::string *>(), kMaximumIdBytes);
	}
	// Tested before the signed case, because is_number_integer is true for unsigned values too:
	// 18446744073709551615 would come out as -1 there.
	if (value->is_number_unsigned()) {
		return std::to_string(value->get<uint64_t>());
	}
	if (value->is_number_integer()) {
		return std::to_string(value->get<int64_t>());
	}
	return std::nullopt;
}

bool is(const nlohmann::json &object, const char *key, const char *expected)
{
	const std::string *value = text(object, key);
	return value && *value == expected;
}

JanusEvent eventKind(const nlohmann::json &data)
{
	if (!data.is_object()) {
		return JanusEvent::kOtherPluginEvent;
	}
	// Unasked, "leaving": "ok" is about this publisher: Janus removed it.
	if (is(data, "leaving", "ok") || is(data, "videoroom", "destroyed")) {
		return JanusEvent::kRemoved;
	}
	// Here "leaving" is anything but "ok": {"leaving": 42} fails the string comparison above and
	// counts as another participant's departure.
	for (const char *key : {"publishers", "unpublished", "joining", "leaving"}) {
		if (data.contains(key)) {
			return JanusEvent::kParticipants;
		}
	}
	return JanusEvent::kOtherPluginEvent;
}

} // namespace qxrtc_janus::videoroom
