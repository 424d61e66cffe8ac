#include "headless/log_capture.h"

#include <cstdio>
#include <cstdlib>

#include <util/base.h>

namespace qxheadless {

namespace {

void captureHandler(int level, const char *format, va_list args, void *param)
{
	static_cast<LogCapture *>(param)->append(level, format, args);
}

std::string formatLine(const char *format, va_list args)
{
	char stackBuffer[1024];
	va_list copy;
	va_copy(copy, args);
	const int length = std::vsnprintf(stackBuffer, sizeof(stackBuffer), format, copy);
	va_end(copy);
	if (length < 0) {
		return format;
	}
	const auto size = static_cast<std::size_t>(length);
	if (size < sizeof(stackBuffer)) {
		return std::string(stackBuffer, size);
	}
	std::string text(size, '\0');
	std::vsnprintf(text.data(), size + 1, format, args);
	return text;
}

} // namespace

LogCapture &LogCapture::instance()
{
	// Never destroyed: libobs keeps the handler for the rest of the process, and threads that
	// outlive static destruction may still log.
	static LogCapture *const capture = [] {
		auto *created = new LogCapture();
		base_set_log_handler(captureHandler, created);
		return created;
	}();
	return *capture;
}

LogCapture::LogCapture()
{
	const char *echoSetting = std::getenv("QX_OBS_LOG_ECHO");
	echo = echoSetting != nullptr && *echoSetting != '\0';
}

void LogCapture::append(int level, const char *format, va_list args)
{
	std::string text = formatLine(format, args);
	{
		std::lock_guard lock(mutex);
		if (echo) {
			std::fprintf(stderr, "%d: %s\n", level, text.c_str());
		}
		captured.push_back(LogLine{level, std::move(text)});
	}
}

std::size_t LogCapture::mark() const
{
	std::lock_guard lock(mutex);
	return captured.size();
}

std::vector<LogLine> LogCapture::lines(std::size_t from) const
{
	std::lock_guard lock(mutex);
	if (from >= captured.size()) {
		return {};
	}
	return {captured.begin() + static_cast<std::ptrdiff_t>(from), captured.end()};
}

std::vector<std::string> LogCapture::texts(const std::function<bool(const LogLine &)> &match, std::size_t from) const
{
	std::vector<std::string> found;
	for (const LogLine &line : lines(from)) {
		if (match(line)) {
			found.push_back(line.text);
		}
	}
	return found;
}

} // namespace qxheadless
