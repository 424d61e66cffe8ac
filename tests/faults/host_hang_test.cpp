// The library stops answering mid-login, mid-join and mid-leave while a real host runs the
// output: the host's stop and destruction still return, nothing leaks, an answer that comes
// after all reaches nothing, and a new output publishes.

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "faults_support.h"
#include "host_fixture.h"
#include "publisher/environment_settings.h"

namespace {

using qxmoduletest::PushStatus;
using qxmoduletest::TestOutput;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Script;
using qxrtc_loopback::Step;

struct Hang {
	const char *name;
	Step step;
};

TEST(HostHangTest, StopAndDestroyReturnWhileTheLibraryIsSilent)
{
	// Destruction waits for a silent leave as long as a step may take: short here, yet long
	// enough that no step in flight times out first on a slow machine (two cores under a
	// sanitizer took over 500 ms from a start to its stop).
	struct ShortSteps {
		ShortSteps() { setenv(kStepTimeoutVariable, "5000", 1); }
		~ShortSteps() { unsetenv(kStepTimeoutVariable); }
	} shortSteps;
	qxfaults::host();
	const Hang hangs[] = {
	    {"mid-login", Step::kLogin},
	    {"mid-join", Step::kJoin},
	    {"mid-leave", Step::kLeave},
	};
	for (const Hang &hang : hangs) {
		SCOPED_TRACE(hang.name);
		qxrtc_loopback::reset();
		Script hold;
		hold.outcome = Outcome::kHold;
		hold.times = 1;
		qxrtc_loopback::setScript(hang.step, hold);
		{
			TestOutput output(qxfaults::hostOutputOptions());
			ASSERT_TRUE(output.start());
			// A stop ends the run at the step in flight: it comes once the silent step was
			// reached (the leave only follows a stop).
			if (hang.step == Step::kLeave) {
				const std::optional<PushStatus> status = output.waitForStatus(0);
				ASSERT_TRUE(status.has_value());
				EXPECT_EQ(status->status, 2);
			} else {
				ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(hang.step, qxfaults::kHangBound));
			}
			output.stop();
			ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(hang.step, qxfaults::kHangBound));
			// A start of the same output while its publisher waits: the host's call returns,
			// the start waits for the stopped step's answer, and the next stop drops it.
			if (hang.step != Step::kLeave) {
				EXPECT_TRUE(output.start());
				output.stop();
			}
			EXPECT_EQ(output.statusCount(), hang.step == Step::kLeave ? 1u : 0u);
		}
		// The output is gone: the held answer now comes, to nobody.
		ASSERT_TRUE(qxrtc_loopback::answerHeld(hang.step, Script{}));
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		qxfaults::expectCountedObjectsBalanced();

		TestOutput next(qxfaults::hostOutputOptions());
		ASSERT_TRUE(next.start());
		const std::optional<PushStatus> status = next.waitForStatus(0);
		ASSERT_TRUE(status.has_value());
		EXPECT_EQ(status->status, 2);
	}
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
	qxfaults::expectCountedObjectsBalanced();
}

} // namespace
