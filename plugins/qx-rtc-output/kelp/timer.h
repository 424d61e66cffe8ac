#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace kelp {

// A one-shot or repeating timer whose callback runs on the worker thread of the service
// that made it (IOService::createTimer). Owned through std::shared_ptr; a pending wait keeps
// the timer, and the timer keeps the loop, alive.
//
// start and cancel may be called from any thread. A start replaces any earlier wait: the
// earlier wait's expiry never calls back. After cancel returns no further callback begins,
// and the timer never starts again. A repeating timer counts each period from the moment
// its callback returned.
class Timer : public std::enable_shared_from_this<Timer> {
public:
	explicit Timer(std::shared_ptr<asio::io_context> loop);
	Timer(const Timer &) = delete;
	Timer &operator=(const Timer &) = delete;

	virtual ~Timer() = default;

	// Does nothing when the interval is 0 or negative, or the timer was cancelled.
	virtual void start(int interval, bool repeats, std::function<void()> function);
	virtual void cancel();

private:
	void armLocked();
	void onExpiry(std::uint64_t armedGeneration, const std::error_code &error);

	std::shared_ptr<asio::io_context> ioContext;
	asio::steady_timer steadyTimer;
	std::atomic<bool> cancelled{false};
	int intervalMs = 0;
	bool repeat = false;
	std::function<void()> callback;
	// Serialises start, cancel and the expiry step, which may come from different threads;
	// never held while the callback runs.
	std::mutex mutex;
	// Bumped by every start and cancel; an expiry of an older wait does nothing.
	std::uint64_t generation = 0;
};

} // namespace kelp
