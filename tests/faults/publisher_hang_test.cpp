// The library stops answering in the middle of a step. Stop and destruction must still return,
// nothing may leak, an answer that comes after all must reach no destroyed publisher, and a
// new run must work wherever the state machine allows one.

#include <string>

#include "faults_support.h"
#include "publisher_test_support.h"

namespace {

using qxfaults::WaitingListener;
using qxrtc_loopback::CallKind;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Script;
using qxrtc_loopback::Step;
using Peer = QXRtcPublisherTestPeer;

struct Hang {
	const char *name;
	Step step;
	PublisherState stuckIn;
};

const Hang hangs[] = {
    {"mid-login", Step::kLogin, PublisherState_Login_Process},
    {"mid-room-creation", Step::kCreateRoom, PublisherState_Creat_Room_Process},
    {"mid-join", Step::kJoin, PublisherState_Join_Room_Process},
    {"mid-leave", Step::kLeave, PublisherState_Leave_Room_Process},
};

class PublisherHangTest : public ::testing::Test {
protected:
	void SetUp() override { qxrtc_loopback::reset(); }
	void TearDown() override
	{
		publisher.reset();
		while (qxrtc_loopback::heldCount(Step::kLeave) > 0) {
			qxrtc_loopback::answerHeld(Step::kLeave, Script{});
		}
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		qxfaults::expectCountedObjectsBalanced();
	}

	bool start()
	{
		publisher->configureMedia(640, 360, 30, 48000, 2);
		return publisher->start("1234", "token", "live", "rtc://hang/?key");
	}

	void settle()
	{
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		Peer::barrier(*publisher);
	}

	// Starts a run and waits until it hangs in `hang`'s step.
	void runInto(const Hang &hang)
	{
		Script hold;
		hold.outcome = Outcome::kHold;
		hold.times = 1;
		qxrtc_loopback::setScript(hang.step, hold);
		const std::size_t seen = listener.count();
		ASSERT_TRUE(start());
		if (hang.step == Step::kLeave) {
			const auto result = listener.waitForResult(seen);
			ASSERT_TRUE(result.has_value());
			ASSERT_EQ(result->code, 0);
			publisher->stop();
		}
		ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(hang.step, qxfaults::kHangBound));
		settle();
		ASSERT_EQ(Peer::state(*publisher), hang.stuckIn);
	}

	// A whole run on a publisher in a state that accepts one: published, stopped, left.
	void expectFullRun()
	{
		const std::size_t seen = listener.count();
		ASSERT_TRUE(start());
		const auto result = listener.waitForResult(seen);
		ASSERT_TRUE(result.has_value());
		EXPECT_EQ(result->code, 0);
		publisher->stop();
		settle();
		EXPECT_EQ(Peer::state(*publisher), PublisherState_Leave_Room_Success);
	}

	WaitingListener listener;
	std::unique_ptr<QXRtcPublisher> publisher;
};

TEST_F(PublisherHangTest, StopAndRestartWhileAStepHangsThenTheAnswerComes)
{
	for (const Hang &hang : hangs) {
		SCOPED_TRACE(hang.name);
		qxrtc_loopback::reset();
		publisher = std::make_unique<QXRtcPublisher>(&listener);
		ASSERT_NO_FATAL_FAILURE(runInto(hang));
		const std::size_t results = listener.count();
		const std::size_t logins = qxrtc_loopback::callsOf(CallKind::kLogin).size();

		publisher->stop();
		EXPECT_TRUE(start()) << "the client takes the configuration; the machine refuses the run";
		settle();
		EXPECT_EQ(Peer::state(*publisher), hang.stuckIn);
		EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kLogin).size(), logins);

		ASSERT_TRUE(qxrtc_loopback::answerHeld(hang.step, Script{}));
		settle();
		if (hang.step == Step::kLeave) {
			EXPECT_EQ(Peer::state(*publisher), PublisherState_Leave_Room_Success);
			EXPECT_EQ(listener.count(), results);
		} else {
			const auto result = listener.waitForResult(results);
			ASSERT_TRUE(result.has_value());
			EXPECT_EQ(result->code, 0);
			publisher->stop();
			settle();
		}
		ASSERT_NO_FATAL_FAILURE(expectFullRun());
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		qxfaults::expectCountedObjectsBalanced();
	}
}

TEST_F(PublisherHangTest, DestroyWhileAStepHangsThenTheAnswerComes)
{
	for (const Hang &hang : hangs) {
		SCOPED_TRACE(hang.name);
		qxrtc_loopback::reset();
		publisher = std::make_unique<QXRtcPublisher>(&listener);
		ASSERT_NO_FATAL_FAILURE(runInto(hang));
		const std::size_t results = listener.count();

		publisher->stop();
		publisher.reset();
		// The answer that was held back now comes, and finds no publisher.
		ASSERT_TRUE(qxrtc_loopback::answerHeld(hang.step, Script{}));
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		EXPECT_EQ(listener.count(), results) << "nothing reaches a destroyed publisher";
		qxfaults::expectCountedObjectsBalanced();

		publisher = std::make_unique<QXRtcPublisher>(&listener);
		ASSERT_NO_FATAL_FAILURE(expectFullRun());
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		qxfaults::expectCountedObjectsBalanced();
	}
}

} // namespace
