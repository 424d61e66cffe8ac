#include "loopback_settings_parser.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

namespace qxrtc_loopback::detail {
namespace {

std::string_view trim(std::string_view text)
{
	const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
	while (!text.empty() && isSpace(text.front())) {
		text.remove_prefix(1);
	}
	while (!text.empty() && isSpace(text.back())) {
		text.remove_suffix(1);
	}
	return text;
}

template <class Int> std::optional<Int> parseInt(std::string_view text)
{
	text = trim(text);
	Int value{};
	const char *end = text.data() + text.size();
	auto [ptr, ec] = std::from_chars(text.data(), end, value);
	if (text.empty() || ec != std::errc() || ptr != end) {
		return std::nullopt;
	}
	return value;
}

// Splits off the text before the first ':' (all of `text` when there is none).
std::string_view takeField(std::string_view &text)
{
	const size_t colon = text.find(':');
	std::string_view field = text.substr(0, colon);
	text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
	return field;
}

struct StepKey {
	std::string_view key;
	Step step;
};
constexpr StepKey kStepKeys[] = {
    {"login", Step::kLogin},
    {"create-room", Step::kCreateRoom},
    {"local-stream", Step::kCreateLocalStream},
    {"join", Step::kJoin},
    {"leave", Step::kLeave},
};

// Reads an outcome word valid for `step`; false when the word does not fit it.
bool parseOutcome(Step step, std::string_view value, Script &script, std::string &why)
{
	std::string_view rest = value;
	const std::string_view word = trim(takeField(rest));
	const bool answersLater = step != Step::kCreateLocalStream;
	if (word == "ok") {
		script.outcome = Outcome::kSucceed;
	} else if (word == "fail" && (step == Step::kLogin || step == Step::kCreateRoom || step == Step::kJoin)) {
		script.outcome = Outcome::kFail;
	} else if (word == "none" && step == Step::kCreateLocalStream) {
		script.outcome = Outcome::kFail;
	} else if (word == "noroom" && step == Step::kCreateRoom) {
		script.outcome = Outcome::kSucceedWithoutRoom;
	} else if (word == "hang" && answersLater) {
		script.outcome = Outcome::kNeverAnswer;
	} else if (word == "hold" && answersLater) {
		script.outcome = Outcome::kHold;
	} else {
		why = "unknown outcome '" + std::string(word) + "'";
		return false;
	}
	if (step == Step::kLogin && script.outcome == Outcome::kFail && !rest.empty()) {
		const auto count = parseInt<int32_t>(rest);
		if (!count || *count < 1) {
			why = "the count is not a positive number of logins";
			return false;
		}
		script.times = *count;
		return true;
	}
	if (step == Step::kCreateRoom && script.outcome == Outcome::kFail && !rest.empty()) {
		const auto code = parseInt<int32_t>(takeField(rest));
		if (!code) {
			why = "the code is not a 32-bit integer";
			return false;
		}
		script.code = *code;
		script.message = std::string(rest);
		return true;
	}
	if (!rest.empty() || value.find(':') != std::string_view::npos) {
		why = "'" + std::string(word) + "' takes no arguments";
		return false;
	}
	return true;
}

bool applyEntry(std::string_view key, std::string_view value, LoopbackSettings &settings, std::string &why)
{
	if (key == "initialize") {
		const auto result = parseInt<int32_t>(value);
		if (!result) {
			why = "the result is not a 32-bit integer";
			return false;
		}
		settings.scripts[static_cast<size_t>(Step::kInitialize)].code = *result;
		return true;
	}
	if (key == "delay") {
		const auto ms = parseInt<int32_t>(value);
		if (!ms || *ms < 0) {
			why = "the delay is not a number of milliseconds";
			return false;
		}
		for (Script &script : settings.scripts) {
			script.delay = std::chrono::milliseconds(*ms);
		}
		return true;
	}
	if (key == "record") {
		const std::string_view directory = trim(value);
		if (directory.empty()) {
			why = "no directory";
			return false;
		}
		settings.recordDirectory = std::string(directory);
		return true;
	}
	for (const StepKey &stepKey : kStepKeys) {
		if (key == stepKey.key) {
			return parseOutcome(stepKey.step, value, settings.scripts[static_cast<size_t>(stepKey.step)],
					    why);
		}
	}
	why = "unknown key";
	return false;
}

} // namespace

std::optional<LoopbackSettings> parseLoopbackSettings(std::string_view text, std::string &error)
{
	LoopbackSettings settings;
	while (!text.empty()) {
		const size_t semicolon = text.find(';');
		const std::string_view entry = trim(text.substr(0, semicolon));
		text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
		if (entry.empty()) {
			continue;
		}
		const size_t equals = entry.find('=');
		std::string why;
		if (equals == std::string_view::npos) {
			why = "expected key=value";
		} else if (applyEntry(trim(entry.substr(0, equals)), trim(entry.substr(equals + 1)), settings, why)) {
			continue;
		}
		error = "'" + std::string(entry) + "': " + why;
		return std::nullopt;
	}
	return settings;
}

} // namespace qxrtc_loopback::detail
