#pragma once

#include <cstdint>

// Time libobs's media threads spend inside the raw_video and raw_audio callbacks of chosen
// output types, read from the monotonic clock around each call.
//
// This program defines obs_register_output_s and exports it, so every registration (the
// modules' too, which bind to the first definition in the process) passes through here on its
// way to libobs; the callbacks of a chosen type are wrapped as it registers. A module's own
// time is then measured where it runs instead of as the difference of two much larger totals.
//
// The monotonic clock rather than the thread's CPU clock: it is read without entering the
// kernel (about 30 ns here), where the CPU clock is a system call of about 400 ns whose own
// cost, and the cache lines it takes, moved from run to run by more than a callback costs.
// The callbacks do not block, so their time on the thread is the CPU they take from it.
namespace qxbench {

struct CallbackTime {
	uint64_t videoNs = 0;
	uint64_t audioNs = 0;
};

// Wraps the callbacks of output type `id` when it registers; call before it does. Two types
// at most; `id` must outlive the program.
void timeCallbacksOf(const char *id);

// The time spent so far in the callbacks of `id` (zero when it is not timed).
CallbackTime callbackTime(const char *id);

} // namespace qxbench
