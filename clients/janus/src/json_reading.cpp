/*
 * Turns text into a JSON value and reads typed fields out of it. `parse` measures the nesting
 * before it lets the parser build a value; the `...At` readers go through `member` and add their
 * own type check, so a wrong container, a missing key and a wrong type all end as null or nullopt.
 * Returned pointers aim into the caller's object and last only while that is neither changed nor
 * destroyed.
 */
#include "json_reading.h"

#include <climits>

namespace qxrtc_janus::json_reading {
namespace {

// Whether the arrays and objects of `text` nest at most `maxDepth` deep. Brackets inside
// strings do not count; up to the first error this agrees with the parser, which stops there.
bool nestsWithin(std::string_view text, int maxDepth)
{
	int depth = 0;
	bool inString = false;
	bool escaped = false;
	for (const char c : text) {
		if (inString) {
			if (escaped) {
				// The character after a backslash is skipped whatever it is, so an escaped quote
				// does not end the string.
				escaped = false;
			} else if (c == '\\') {
				escaped = true;
			} else if (c == '"') {
				inString = false;
			}
		} else if (c == '"') {
			inString = true;
		} else if (c == '[' || c == '{') {
			// With `maxDepth` 1, the second bracket of [[1]] makes the depth 2 and ends the scan.
			if (++depth > maxDepth) {
				return false;
			}
		} else if (c == ']' || c == '}') {
			--depth;
		}
	}
	return true;
}

} // namespace

std::optional<nlohmann::json> parse(std::string_view text, int maxDepth)
{
	if (!nestsWithin(text, maxDepth)) {
		return std::nullopt;
	}
	// The last argument turns exceptions off: a syntax error comes back as a discarded value
	// instead.
	nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
	if (value.is_discarded()) {
		return std::nullopt;
	}
	return value;
}

const nlohmann::json *member(const nlohmann::json &object, const char *key)
{
	if (!object.is_object()) {
		return nullptr;
	}
	const auto found = object.find(key);
	return found == object.end() ? nullptr : &*found;
}

const nlohmann::json *objectAt(const nlohmann::json &object, const char *key)
{
	const nlohmann::json *value = member(object, key);
	return value && value->is_object() ? value : nullptr;
}

const std::string *stringAt(const nlohmann::json &object, const char *key)
{
	const nlohmann::json *value = member(object, key);
	return value ? value->get_ptr<const std::string *>() : nullptr;
}

std::optional<bool> boolAt(const nlohmann::json &object, const char *key)
{
	const nlohmann::json *value = member(object, key);
	if (const auto *flag = value ? value->get_ptr<const bool *>() : nullptr) {
		return *flag;
	}
	return std::nullopt;
}

std::optional<uint64_t> unsignedAt(const nlohmann::json &object, const char *key)
{
	const nlohmann::json *value = member(object, key);
	if (!value) {
		return std::nullopt;
	}
	// Unsigned is tried first: a value above INT64_MAX would look negative through the signed
	// pointer.
	if (const auto *number = value->get_ptr<const uint64_t *>()) {
		return *number;
	}
	if (const auto *number = value->get_ptr<const int64_t *>(); number && *number >= 0) {
		return static_cast<uint64_t>(*number);
	}
	return std::nullopt;
}

std::optional<int> errorCode(const nlohmann::json *value)
{
	if (!value) {
		return std::nullopt;
	}
	// The range is checked before the cast, so 4294967297 gives nullopt and not 1.
	if (const auto *number = value->get_ptr<const uint64_t *>(); number && *number > 0 && *number <= INT_MAX) {
		return static_cast<int>(*number);
	}
	if (const auto *number = value->get_ptr<const int64_t *>(); number && *number > 0 && *number <= INT_MAX) {
		return static_cast<int>(*number);
	}
	return std::nullopt;
}

} // namespace qxrtc_janus::json_reading
