#include "kelp/timer.h"

#include <chrono>
#include <utility>

namespace kelp {

Timer::Timer(std::shared_ptr<asio::io_context> loop) : ioContext(std::move(loop)), steadyTimer(*ioContext) {}

void Timer::start(int interval, bool repeats, std::function<void()> function)
{
	if (interval <= 0 || cancelled) {
		return;
	}
	std::lock_guard lock(mutex);
	intervalMs = interval;
	repeat = repeats;
	callback = std::move(function);
	++generation;
	armLocked();
}

void Timer::cancel()
{
	cancelled = true;
	std::lock_guard lock(mutex);
	++generation;
	try {
		steadyTimer.cancel();
	} catch (const std::system_error &) {
		// Nothing is left to cancel; the generation already silences any pending expiry.
	}
}

void Timer::armLocked()
{
	// Re-arming cancels a pending wait; its handler still runs, with a stale generation.
	steadyTimer.expires_after(std::chrono::milliseconds(intervalMs));
	steadyTimer.async_wait([self = shared_from_this(), armed = generation](const std::error_code &error) {
		self->onExpiry(armed, error);
	});
}

void Timer::onExpiry(std::uint64_t armedGeneration, const std::error_code &error)
{
	std::function<void()> function;
	{
		std::lock_guard lock(mutex);
		if (error || armedGeneration != generation || cancelled || !callback) {
			return;
		}
		// A copy, so that the callback may restart or cancel this timer while it runs.
		function = callback;
	}
	function();
	std::lock_guard lock(mutex);
	if (repeat && armedGeneration == generation && !cancelled) {
		armLocked();
	}
}

} // namespace kelp
