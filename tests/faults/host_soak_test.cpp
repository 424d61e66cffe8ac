// Start and stop cycles of one output in a real host while libobs delivers video and audio:
// every start publishes (status 2), media reaches the room in every run, every stop's leave
// completes, and the counted objects balance at the end. QX_HOST_SOAK_CYCLES sets the count
// (fewer under the sanitizers by default).

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "faults_support.h"
#include "host_fixture.h"

namespace {

// Rooms that the publisher reported as left, from its calls of the library's log (the log
// itself keeps only its last lines and collapses bursts of one kind).
std::size_t roomsLeft()
{
	const std::vector<qxrtc_loopback::Call> logged = qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kLog);
	return static_cast<std::size_t>(std::count_if(logged.begin(), logged.end(), [](const auto &call) {
		return call.text.rfind("RtcSdkClient on leaved room:", 0) == 0;
	}));
}

TEST(HostSoakTest, StartStopCyclesWhileTheHostDeliversMedia)
{
	const long cycles = qxfaults::environmentNumber("QX_HOST_SOAK_CYCLES", QX_HOST_SOAK_DEFAULT_CYCLES);
	qxfaults::host();
	qxrtc_loopback::reset();
	{
		qxmoduletest::HostFrames media;
		qxmoduletest::TestOutput output(qxfaults::hostOutputOptions());
		for (long cycle = 0; cycle < cycles; ++cycle) {
			SCOPED_TRACE("cycle " + std::to_string(cycle));
			const auto seen = static_cast<std::size_t>(cycle);
			ASSERT_TRUE(output.start());
			const std::optional<qxmoduletest::PushStatus> status = output.waitForStatus(seen);
			ASSERT_TRUE(status.has_value()) << "no status";
			EXPECT_EQ(status->status, 2);
			EXPECT_EQ(status->liveId, "live");

			const int64_t audioBefore = qxrtc_loopback::totalMediaStats().audio.accepted;
			const int64_t videoBefore = qxrtc_loopback::totalMediaStats().video.accepted;
			ASSERT_TRUE(media.waitUntil([&] {
				const qxrtc_loopback::MediaStats stats = qxrtc_loopback::totalMediaStats();
				return stats.audio.accepted > audioBefore && stats.video.accepted > videoBefore;
			})) << "media stopped reaching the room";

			output.stop();
			// A new start is accepted only once the leave has completed.
			ASSERT_TRUE(media.waitUntil([&] { return roomsLeft() > seen; })) << "the leave never completed";
			EXPECT_EQ(output.statusCount(), seen + 1);
		}
	}
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
	qxfaults::expectCountedObjectsBalanced();
	const qxrtc_loopback::MediaStats stats = qxrtc_loopback::totalMediaStats();
	EXPECT_EQ(stats.video.rejected, 0);
	EXPECT_EQ(stats.audio.rejected, 0);
}

} // namespace
