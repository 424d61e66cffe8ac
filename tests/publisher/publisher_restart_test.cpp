// A restart that meets the previous run still in flight: what the next run is given must
// reach the worker whole, and the run the host stopped must not publish.

#include <thread>

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Step;

// The host stops while the join is unanswered, then configures the next start while the
// late join answer is handled on the worker.
TEST_F(PublisherTest, MediaOfTheNextStartNeverMeetsALateJoinAnswer)
{
	qxrtc_loopback::Script hold;
	hold.outcome = Outcome::kHold;
	hold.times = 1;
	qxrtc_loopback::setScript(Step::kJoin, hold);
	makePublisher();
	ASSERT_TRUE(startRun());
	ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(Step::kJoin));
	publisher->stop();

	// The answer and its handling are ordered with this thread only by the join below.
	std::thread answer([this] {
		qxrtc_loopback::answerHeld(Step::kJoin, {});
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		Peer::barrier(*publisher);
	});
	publisher->configureMedia(1920, 1080, 60, 48000, 2);
	answer.join();
	ASSERT_TRUE(publisher->start("1234", "secret-token", "live7", "rtc://host/app?key"));
	settle();

	for (const qxrtc_loopback::Call &profile : qxrtc_loopback::callsOf(CallKind::kRoomSetVideoProfile)) {
		EXPECT_EQ(std::tie(profile.width, profile.height, profile.fps), std::make_tuple(1920, 1080, 60))
		    << "room " << profile.roomId << " got a mix of two starts";
	}
}

} // namespace
