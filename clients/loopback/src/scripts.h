#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "delivery.h"
#include "qxrtc_loopback/loopback_control.h"

namespace qxrtc_loopback::detail {

class LoopbackRoom;

// What each step does at its calls, and the calls held for the test to answer.
//
// Part of the Service, under the Service's mutex: every call is made with it held.
class Scripts {
public:
	using Lock = std::unique_lock<std::mutex>;

	// `script` applies to the step's next `script.times` calls (every call when 0).
	void set(Step step, Script script);
	// These scripts apply to later calls, each to the next `times` calls of its step (every
	// call when 0; then success, with the script's delay); held calls stay held.
	void setAll(const std::array<Script, kStepCount> &scripts);
	// The default scripts, and no call held.
	void clear();

	// The script for one call of `step`.
	Script take(Step step);
	// The notification that answers a call of `step` (of `room`, for room steps) as
	// `script` says. None when the step answers at once or never, or when the call is
	// held: then it is kept for `takeHeld`.
	std::optional<Pending> answer(Step step, const Script &script, LoopbackRoom *room);

	// The oldest held call of `step`, taken out: its room (null for client steps).
	std::optional<LoopbackRoom *> takeHeld(Step step);
	int heldCount(Step step) const;
	bool waitUntilHeld(Lock &lock, Step step, std::chrono::milliseconds bound);

private:
	struct StepState {
		Script script;
		int remaining = 0; // calls left before `fallback` takes over; 0: no limit
		Script fallback;
		std::deque<LoopbackRoom *> held;
	};

	StepState &of(Step step) { return steps[static_cast<size_t>(step)]; }
	const StepState &of(Step step) const { return steps[static_cast<size_t>(step)]; }

	std::array<StepState, kStepCount> steps;
	std::condition_variable heldChanged;
};

} // namespace qxrtc_loopback::detail
