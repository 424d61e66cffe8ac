#pragma once

#include <cstddef>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qxheadless {

// One line that went through libobs's `blog`: its level (LOG_ERROR 100, LOG_WARNING 200,
// LOG_INFO 300, LOG_DEBUG 400) and its formatted text, without a trailing newline added.
struct LogLine {
	int level = 0;
	std::string text;

	bool operator==(const LogLine &) const = default;
};

// Every line written through libobs's log (`blog`, `blogva`) in this process, in the order
// the writers took the capture's lock.
//
// The capture is process-wide: `instance()` installs it as libobs's log handler at its first
// call and it stays installed, and alive, until the process ends, so a line logged by any
// thread at any time (also after obs_shutdown) lands here and never in freed memory. Lines
// are kept until the process ends; a caller that wants only newer lines takes a `mark()`
// first and reads from it.
//
// With the environment variable QX_OBS_LOG_ECHO set to a non-empty value at the first call,
// every line is also written to stderr as "<level>: <text>".
//
// Threads: every member may be called from any thread, concurrently with logging.
class LogCapture {
public:
	static LogCapture &instance();

	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	// The number of lines captured so far: a position to read from.
	std::size_t mark() const;

	// The lines captured from position `from` on.
	std::vector<LogLine> lines(std::size_t from = 0) const;

	// Only the texts of the lines from `from` on that satisfy `match`.
	std::vector<std::string> texts(const std::function<bool(const LogLine &)> &match, std::size_t from = 0) const;

	// Formats and stores one line: what the log handler that `instance()` installs calls.
	void append(int level, const char *format, va_list args);

private:
	LogCapture();

	mutable std::mutex mutex;
	std::vector<LogLine> captured;
	bool echo = false;
};

} // namespace qxheadless
