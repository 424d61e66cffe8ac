#include "qxrtc_common/media_log.h"

#include "qx_base/clean_text.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <string_view>
#include <utility>

namespace qxrtc_common {
namespace {

constexpr const char *kRedacted = "<redacted>";
// The kinds of line followed at once, and the bytes of a masked text that tell a kind.
constexpr std::size_t kMaxKinds = 64;
constexpr std::size_t kKindBytes = 96;
constexpr std::size_t kSampleBytes = 160;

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

bool isWordByte(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The start of `text` with every word that holds a digit (a count, a time, an id such as
// "room-17" or "5f3a9c") replaced by "#".
std::string maskedKind(const std::string &text)
{
	const std::string_view head = std::string_view(text).substr(0, kKindBytes);
	std::string kind;
	kind.reserve(head.size());
	for (size_t at = 0; at < head.size();) {
		if (!isWordByte(head[at])) {
			kind.push_back(head[at++]);
			continue;
		}
		size_t end = at;
		while (end < head.size() && isWordByte(head[end])) {
			++end;
		}
		const std::string_view word = head.substr(at, end - at);
		if (word.find_first_of("0123456789") != std::string_view::npos) {
			kind.push_back('#');
		} else {
			kind.append(word);
		}
		at = end;
	}
	return kind;
}

} // namespace

MediaLog::MediaLog(std::function<Clock::time_point()> now) : clock(std::move(now))
{
	others.sample = "lines of too many kinds";
}

void MediaLog::configure(const std::string &newPath, int64_t newSizeLimit)
{
	std::lock_guard lock(mutex);
	const std::string usedPath = newPath.empty() ? kDefaultPath : newPath;
	if (usedPath != path) {
		reportSuppressed(clock(), true);
		closeFile();
		path = usedPath;
		full = false;
		bursts.clear();
		others.lines = 0;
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

std::string MediaLog::redact(const std::string &text, const std::vector<std::string> &hidden, std::size_t limit)
{
	// One pass over the original text, so that no secret is looked for inside a
	// replacement or across the edge of one. At each step the earliest secret wins, and of
	// those found at the same place the first listed. Each secret's next place is
	// remembered and looked for again only once the pass has gone beyond it.
	std::vector<size_t> next(hidden.size(), 0);
	for (size_t i = 0; i < hidden.size(); ++i) {
		next[i] = hidden[i].empty() ? std::string::npos : text.find(hidden[i]);
	}
	std::string clean;
	clean.reserve(std::min(text.size(), limit));
	// How much more may be taken: one byte past the limit tells that the text goes on.
	const auto room = [&] { return limit == std::string::npos ? limit : limit + 1 - clean.size(); };
	for (size_t at = 0; at < text.size() && clean.size() <= limit;) {
		size_t found = std::string::npos;
		size_t which = hidden.size();
		for (size_t i = 0; i < hidden.size(); ++i) {
			if (next[i] != std::string::npos && next[i] < at) {
				next[i] = text.find(hidden[i], at);
			}
			if (next[i] < found) {
				found = next[i];
				which = i;
			}
		}
		if (which == hidden.size()) {
			clean.append(text, at, room());
			break;
		}
		clean.append(text, at, std::min(found - at, room())).append(kRedacted);
		at = found + hidden[which].size();
	}
	return clean;
}

void MediaLog::write(int32_t level, const std::string &text) noexcept
{
	try {
		std::lock_guard lock(mutex);
		const Clock::time_point now = clock();
		reportSuppressed(now, false);
		// Redacted before the cut, so that no part of a secret is left at the end.
		const std::string clean = qx_text::clean(redact(text, secrets, kMaxTextBytes), kMaxTextBytes);
		if (admit(level, clean, now)) {
			emit(level, clean);
		}
	} catch (...) {
		// Out of memory: the line is lost, the caller goes on.
	}
}

bool MediaLog::admit(int32_t level, const std::string &text, Clock::time_point now)
{
	std::string kind = std::to_string(level) + " " + maskedKind(text);
	const size_t hash = std::hash<std::string>{}(kind);
	const auto expired = [&](const Burst &burst) { return now - burst.windowStart >= kBurstWindow; };
	auto burst = std::find_if(bursts.begin(), bursts.end(),
				  [&](const Burst &b) { return b.hash == hash && b.kind == kind; });
	if (burst == bursts.end()) {
		// A kind whose window has passed has had its suppressed lines told: it may go.
		burst = std::find_if(bursts.begin(), bursts.end(), expired);
		if (burst == bursts.end() && bursts.size() < kMaxKinds) {
			burst = bursts.emplace(bursts.end());
		}
		if (burst != bursts.end()) {
			*burst = Burst{hash, std::move(kind), level, {}, now - kBurstWindow, 0, 0};
		}
	}
	Burst &counted = burst != bursts.end() ? *burst : others;
	if (expired(counted)) {
		counted.windowStart = now;
		counted.lines = 0;
		counted.level = level;
		if (&counted != &others) {
			counted.sample = qx_text::clean(text, kSampleBytes);
		}
	}
	if (counted.lines < kBurstLines) {
		++counted.lines;
		return true;
	}
	++counted.suppressed;
	return false;
}

void MediaLog::reportSuppressed(Clock::time_point now, bool all)
{
	const auto report = [&](Burst &burst) {
		if (burst.suppressed > 0 && (all || now - burst.windowStart >= kBurstWindow)) {
			emit(burst.level, "log: " + std::to_string(burst.suppressed) +
					      " more lines like this were suppressed: " + burst.sample);
			burst.suppressed = 0;
		}
	};
	std::for_each(bursts.begin(), bursts.end(), report);
	report(others);
}

void MediaLog::emit(int32_t level, const std::string &text)
{
	keptLines.push_back({level, text});
	if (keptLines.size() > kKeptLines) {
		keptLines.pop_front();
	}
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
	const std::string line = utcTimestamp() + " [" + std::to_string(level) + "] " + text + "\n";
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
	return {keptLines.begin(), keptLines.end()};
}

void MediaLog::clearLines()
{
	std::lock_guard lock(mutex);
	reportSuppressed(clock(), true);
	keptLines.clear();
	secrets.clear();
	bursts.clear();
	others.lines = 0;
}

void MediaLog::closeFile()
{
	if (file) {
		std::fclose(file);
		file = nullptr;
	}
}

} // namespace qxrtc_common
