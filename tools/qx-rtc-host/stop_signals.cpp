#include "stop_signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace qxhost {
namespace {

// A pipe the signal handler and other threads write a byte into; only write() is used on
// the signal path, which is async-signal-safe.
int wakeFds[2] = {-1, -1};
std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int)
{
	stopRequested.store(true);
	StopSignals::wake();
}

// A reader that went away (`qx-rtc-host | head`) makes writes fail with EPIPE instead of
// ending the process under libobs. A handler, not SIG_IGN, so that children (Xvfb) do not
// inherit it.
extern "C" void onBrokenPipe(int) {}

} // namespace

struct StopSignals::Saved {
	struct sigaction interrupt = {};
	struct sigaction terminate = {};
	struct sigaction brokenPipe = {};
};

StopSignals::StopSignals() : saved(std::make_unique<Saved>())
{
	if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
		throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
	}
	struct sigaction action = {};
	action.sa_handler = onStopSignal;
	action.sa_flags = static_cast<int>(SA_RESTART | SA_RESETHAND);
	sigemptyset(&action.sa_mask);
	sigaction(SIGINT, &action, &saved->interrupt);
	sigaction(SIGTERM, &action, &saved->terminate);
	struct sigaction ignore = {};
	ignore.sa_handler = onBrokenPipe;
	ignore.sa_flags = SA_RESTART;
	sigemptyset(&ignore.sa_mask);
	sigaction(SIGPIPE, &ignore, &saved->brokenPipe);
}

StopSignals::~StopSignals()
{
	sigaction(SIGINT, &saved->interrupt, nullptr);
	sigaction(SIGTERM, &saved->terminate, nullptr);
	sigaction(SIGPIPE, &saved->brokenPipe, nullptr);
	close(wakeFds[0]);
	close(wakeFds[1]);
	wakeFds[0] = wakeFds[1] = -1;
}

bool StopSignals::requested()
{
	return stopRequested.load();
}

void StopSignals::wake()
{
	const char byte = 1;
	[[maybe_unused]] const ssize_t written = write(wakeFds[1], &byte, 1);
}

bool StopSignals::waitUntil(Clock::time_point deadline)
{
	const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
	pollfd fd = {wakeFds[0], POLLIN, 0};
	const int ready = poll(&fd, 1, static_cast<int>(std::max<int64_t>(remaining.count(), 0)));
	if (ready <= 0) {
		return false;
	}
	char drain[64];
	while (read(wakeFds[0], drain, sizeof drain) > 0) {
	}
	return true;
}

} // namespace qxhost
