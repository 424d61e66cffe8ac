#pragma once

#include <chrono>
#include <memory>

namespace qxhost {

// SIGINT and SIGTERM as a request to stop, and a wait for that request (or for a wake-up from
// another thread) that needs no polling.
//
// While a StopSignals object lives, the first SIGINT or SIGTERM sets `requested()` and wakes
// `waitUntil`; a second one has its default effect and ends the process, should a clean stop
// ever hang. SIGPIPE does nothing then: output to a reader that has gone fails, and the run
// goes on to its end. One object at a time, made and destroyed on the main thread; the static members
// may be called from any thread.
class StopSignals {
public:
	using Clock = std::chrono::steady_clock;

	StopSignals();
	~StopSignals();
	StopSignals(const StopSignals &) = delete;
	StopSignals &operator=(const StopSignals &) = delete;

	static bool requested();
	// Wakes a waitUntil in progress, or the next one. Async-signal-safe.
	static void wake();
	// Waits until `deadline` or a wake-up, whichever comes first; true when woken.
	static bool waitUntil(Clock::time_point deadline);

private:
	struct Saved;
	std::unique_ptr<Saved> saved;
};

} // namespace qxhost
