#include "media_log.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace qxrtc_loopback::detail {
namespace {

constexpr const char *kRedacted = "<redacted>";

std::string utcTimestamp()
{
	const auto now = std::chrono::system_clock::now();
	const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
	const auto millis =
	    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
	std::tm parts{};
	gmtime_r(&seconds, &parts);
	char text[40];
	const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
	std::snprintf(text + length, sizeof(text) - length, ".%03dZ", static_cast<int>(millis));
	return text;
}

} // namespace

void MediaLog::configure(const std::string &newPath, int64_t newSizeLimit)
{
	std::lock_guard lock(mutex);
	const std::string usedPath = newPath.empty() ? kDefaultPath : newPath;
	if (usedPath != path) {
		closeFile();
		path = usedPath;
		full = false;
	}
	sizeLimit = newSizeLimit;
}

void MediaLog::addSecret(const std::string &secret)
{
	std::lock_guard lock(mutex);
	const auto add = [this](const std::string &value) {
		if (!value.empty() && std::find(secrets.begin(), secrets.end(), value) == secrets.end()) {
			secrets.push_back(value);
		}
	};
	add(secret);
	if (const size_t query = secret.find('?'); query != std::string::npos) {
		add(secret.substr(query + 1));
	}
	std::sort(secrets.begin(), secrets.end(),
		  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
}

std::string MediaLog::redact(const std::string &text, const std::vector<std::string> &hidden)
{
	// One pass over the original text, so that no secret is looked for inside a
	// replacement or across the edge of one. At each step the earliest secret wins, and of
	// those found at the same place the first listed.
	std::string clean;
	clean.reserve(text.size());
	for (size_t at = 0; at < text.size();) {
		size_t found = std::string::npos;
		const std::string *which = nullptr;
		for (const std::string &secret : hidden) {
			const size_t place = secret.empty() ? std::string::npos : text.find(secret, at);
			if (place < found) {
				found = place;
				which = &secret;
			}
		}
		if (!which) {
			clean.append(text, at);
			break;
		}
		clean.append(text, at, found - at).append(kRedacted);
		at = found + which->size();
	}
	return clean;
}

void MediaLog::write(int32_t level, const std::string &text)
{
	std::lock_guard lock(mutex);
	std::string clean = redact(text, secrets);
	// One record is one line: a line break inside a text would forge a line of its own.
	std::replace(clean.begin(), clean.end(), '\n', ' ');
	std::replace(clean.begin(), clean.end(), '\r', ' ');
	const std::string line = utcTimestamp() + " [" + std::to_string(level) + "] " + clean + "\n";
	keptLines.push_back({level, clean});
	if (full) {
		return;
	}
	if (!file) {
		file = std::fopen(path.c_str(), "ae");
		if (!file) {
			return;
		}
		std::fseek(file, 0, SEEK_END);
		written = std::ftell(file);
	}
	// The last line that fits leaves room for the notice that writing stops.
	static constexpr char kFull[] = "log size limit reached: later lines are not written\n";
	constexpr auto kFullSize = static_cast<int64_t>(sizeof(kFull) - 1);
	const auto size = static_cast<int64_t>(line.size());
	if (sizeLimit > 0 && written + size + kFullSize > sizeLimit) {
		full = true;
		if (written + kFullSize <= sizeLimit) {
			std::fputs(kFull, file);
		}
		std::fflush(file);
		return;
	}
	std::fwrite(line.data(), 1, line.size(), file);
	std::fflush(file);
	written += size;
}

std::vector<LogLine> MediaLog::lines() const
{
	std::lock_guard lock(mutex);
	return keptLines;
}

void MediaLog::clearLines()
{
	std::lock_guard lock(mutex);
	keptLines.clear();
	secrets.clear();
}

void MediaLog::closeFile()
{
	if (file) {
		std::fclose(file);
		file = nullptr;
	}
}

} // namespace qxrtc_loopback::detail
