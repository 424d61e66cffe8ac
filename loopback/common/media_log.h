#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qxrtc_loopback/loopback_control.h"

namespace qxrtc_loopback::detail {

// The library's log file: one line per `write`, "<UTC time> [<level>] <text>".
//
// Secrets (the token of a login, the service address of a room and its query part) are
// replaced by "<redacted>" in every line before it is written or kept, whoever wrote it.
// When the file reaches `sizeLimit` bytes, writing stops: later lines are kept in memory
// (for `logLines`) but not written, and one last line says so. A limit of 0 or less is no
// limit. Thread-safe.
class MediaLog {
public:
	static constexpr const char *kDefaultPath = "./media.log";

	// Switches to `path` (empty: the default), opened for appending at the next line.
	void configure(const std::string &newPath, int64_t newSizeLimit);
	void addSecret(const std::string &secret);
	void write(int32_t level, const std::string &text);

	std::vector<LogLine> lines() const;
	// Forgets the lines kept in memory and the secrets (a reset between tests).
	void clearLines();

	// Replaces every occurrence of each of `hidden` in `text`. `hidden` is sorted longest
	// first, so that a secret holding a shorter one is hidden whole.
	static std::string redact(const std::string &text, const std::vector<std::string> &hidden);

private:
	void closeFile();

	mutable std::mutex mutex;
	std::string path = kDefaultPath;
	int64_t sizeLimit = 0;
	std::FILE *file = nullptr;
	int64_t written = 0;
	bool full = false;
	std::vector<std::string> secrets;
	std::vector<LogLine> keptLines;
};

} // namespace qxrtc_loopback::detail
