/*
 * Feeds short lists of optional counters to analyzeCounterRun and compares the resulting tallies,
 * field by field, with an expected CounterRun.
 */
#include "counter_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using qxe2e::CounterRun;

TEST(CounterRunTest, CountsRepeatsGapsAndStepsBack)
{
	constexpr std::optional<uint32_t> none;
	// Expected fields that a case leaves out keep their defaults. A gap counts once however wide
	// it is, and `missing` adds up the skipped values: 5 to 8 skips 6 and 7, and 0xFFFFFF to 2
	// skips 0 and 1. An unreadable entry still counts as a frame, but the next step is measured
	// from the last readable one, so 5, none, 7 misses one.
	const struct {
		const char *name;
		std::vector<std::optional<uint32_t>> counters;
		CounterRun expected;
	} cases[] = {
	    {"empty", {}, {}},
	    {"unbroken", {5, 6, 7, 8}, {.frames = 4, .first = 5, .last = 8}},
	    {"repeat", {5, 5, 6}, {.frames = 3, .repeats = 1, .first = 5, .last = 6}},
	    {"gap of two", {5, 8, 9}, {.frames = 3, .gaps = 1, .missing = 2, .first = 5, .last = 9}},
	    {"unreadable skipped", {5, none, 6}, {.frames = 3, .unreadable = 1, .first = 5, .last = 6}},
	    {"unreadable hides nothing",
	     {5, none, 7},
	     {.frames = 3, .unreadable = 1, .gaps = 1, .missing = 1, .first = 5, .last = 7}},
	    {"backwards", {9, 4, 5}, {.frames = 3, .backwards = 1, .first = 9, .last = 5}},
	    {"wraps", {0xFFFFFE, 0xFFFFFF, 0, 1}, {.frames = 4, .first = 0xFFFFFE, .last = 1}},
	    {"gap across the wrap",
	     {0xFFFFFF, 2},
	     {.frames = 2, .gaps = 1, .missing = 2, .first = 0xFFFFFF, .last = 2}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const CounterRun run = qxe2e::analyzeCounterRun(c.counters);
		EXPECT_EQ(run.frames, c.expected.frames);
		EXPECT_EQ(run.unreadable, c.expected.unreadable);
		EXPECT_EQ(run.repeats, c.expected.repeats);
		EXPECT_EQ(run.gaps, c.expected.gaps);
		EXPECT_EQ(run.missing, c.expected.missing);
		EXPECT_EQ(run.backwards, c.expected.backwards);
		EXPECT_EQ(run.first, c.expected.first);
		EXPECT_EQ(run.last, c.expected.last);
	}
}

} // namespace
