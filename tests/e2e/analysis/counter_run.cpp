/*
 * Compares each readable counter with the last readable one, modulo 2^24, so a wrap is an ordinary
 * step; unreadable entries leave the comparison point where it was.
 */
#include "counter_run.h"

namespace qxe2e {
namespace {

constexpr uint32_t kCounterMask = (1u << 24) - 1;

} // namespace

CounterRun analyzeCounterRun(std::span<const std::optional<uint32_t>> counters)
{
	CounterRun run;
	for (const std::optional<uint32_t> &counter : counters) {
		++run.frames;
		if (!counter) {
			++run.unreadable;
			continue;
		}
		if (run.last) {
			// From 0xFFFFFE to 1 the masked step is 3: one gap with two values missing.
			const uint32_t step = (*counter - *run.last) & kCounterMask;
			if (step == 0) {
				++run.repeats;
			} else if (step > kCounterMask / 2) {
				++run.backwards;
			} else if (step > 1) {
				++run.gaps;
				run.missing += step - 1;
			}
		} else {
			run.first = counter;
		}
		run.last = counter;
	}
	return run;
}

} // namespace qxe2e
