#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qxrtc_common/log_line.h"

namespace qxrtc_common {

// The library's log file: one line per `write`, "<UTC time> [<level>] <text>".
//
// Every text is made fit for one line before it is written or kept, in this order:
// - secrets (the token of a login, the service address of a room and its query part) are
//   replaced by "<redacted>", whoever wrote the text;
// - it is cleaned (qx_text::clean: control characters and line breaks become spaces,
//   invalid UTF-8 becomes "?") and cut to `kMaxTextBytes`, so a cut never leaves part of a
//   secret.
//
// Lines of one kind (the same level and the same text once every word holding a digit is
// masked) are limited to `kBurstLines` per `kBurstWindow`; the rest of a burst is dropped and
// counted, and once the window has passed, the next line of any kind is preceded by one line
// per kind saying how many lines like which were suppressed. A flood of varied texts is bound
// as well: the kinds followed at once are limited, and lines of kinds beyond them share one
// allowance.
//
// When the file reaches `sizeLimit` bytes, writing stops and one last line says so. A limit
// of 0 or less is no limit. The last `kKeptLines` lines, as written (also once the file is
// full), are kept in memory for `lines`.
//
// Thread-safe; never throws (a line that cannot be made for want of memory is dropped).
class MediaLog {
public:
	using Clock = std::chrono::steady_clock;

	static constexpr const char *kDefaultPath = "./media.log";
	static constexpr std::size_t kMaxTextBytes = 1024;
	static constexpr std::size_t kKeptLines = 256;
	static constexpr int kBurstLines = 5;
	static constexpr Clock::duration kBurstWindow = std::chrono::seconds(1);

	// `now` tells the time for the burst limit (a test may drive it).
	explicit MediaLog(std::function<Clock::time_point()> now = Clock::now);

	// Switches to `path` (empty: the default), opened for appending at the next line. A new
	// path starts the burst limit afresh, after the old file has been told what it suppressed.
	void configure(const std::string &newPath, int64_t newSizeLimit);
	void addSecret(const std::string &secret);
	void write(int32_t level, const std::string &text) noexcept;

	std::vector<LogLine> lines() const;
	// Forgets the lines kept in memory, the secrets and the bursts (a reset between tests).
	void clearLines();

	// Replaces every occurrence of each of `hidden` in `text`. `hidden` is sorted longest
	// first, so that a secret holding a shorter one is hidden whole. Stops once the result
	// is longer than `limit` bytes (what follows would be cut off anyway). Linear in the
	// text's length for each secret.
	static std::string redact(const std::string &text, const std::vector<std::string> &hidden,
				  std::size_t limit = std::string::npos);

private:
	struct Burst {
		std::size_t hash = 0;
		std::string kind;
		int32_t level = 0;
		std::string sample; // the first line of the window, cut short
		Clock::time_point windowStart;
		int lines = 0;
		int64_t suppressed = 0;
	};

	// Whether a line may be written now; counts it as suppressed when not.
	bool admit(int32_t level, const std::string &text, Clock::time_point now);
	// Tells of the bursts whose window ended before `now` (all of them when `all`).
	void reportSuppressed(Clock::time_point now, bool all);
	void emit(int32_t level, const std::string &text);
	void closeFile();

	const std::function<Clock::time_point()> clock;
	mutable std::mutex mutex;
	std::string path = kDefaultPath;
	int64_t sizeLimit = 0;
	std::FILE *file = nullptr;
	int64_t written = 0;
	bool full = false;
	std::vector<std::string> secrets;
	std::deque<LogLine> keptLines;
	std::vector<Burst> bursts;
	Burst others; // the lines of kinds beyond those followed
};

} // namespace qxrtc_common
