#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qxe2e {

// What a sequence of frame counters read back from a recording says about the frames in it.
struct CounterRun {
	size_t frames = 0;     // counters looked at
	size_t unreadable = 0; // frames that showed no counter
	size_t repeats = 0;    // frames that showed the same counter as the frame before
	size_t gaps = 0;       // places where at least one counter value is missing
	size_t missing = 0;    // counter values missing in all
	size_t backwards = 0;  // steps to an earlier counter
	std::optional<uint32_t> first;
	std::optional<uint32_t> last;
};

// Walks `counters` (empty entries are unreadable frames, which are skipped) as values of a
// 24-bit counter that wraps: a step forward by up to half the range is a gap of step-1
// values, a larger step counts as going backwards.
CounterRun analyzeCounterRun(std::span<const std::optional<uint32_t>> counters);

} // namespace qxe2e
