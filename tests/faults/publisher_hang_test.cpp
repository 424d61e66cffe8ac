// The library stops answering in the middle of a step. Stop and destruction must still return
// (destruction within the step timeout), nothing may leak, an answer that comes after all must
// reach no destroyed publisher, a start the host makes meanwhile must be carried out once the
// step ends, and a step that is never answered must time out and leave the publisher ready
// for its next run.

#include <cstdlib>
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

// Long enough for a test to answer a held step well before it, short enough that a
// destruction waiting for a held leave returns soon.
constexpr int kStepTimeoutMs = 1000;

struct Hang {
	const char *name;
	Step step;
	PublisherState stuckIn;
	// What a run that waits in vain ends with: its code and state (-1 and the left state for
	// the leave, which counts as done), the step as the timeout's log line and detail name it.
	int32_t timeoutCode;
	PublisherState timedOutIn;
	const char *loggedAs;
	const char *reportedAs;
};

const Hang hangs[] = {
    {"mid-login", Step::kLogin, PublisherState_Login_Process, 1, PublisherState_Login_Failed, "login", "login"},
    {"mid-room-creation", Step::kCreateRoom, PublisherState_Creat_Room_Process, 2, PublisherState_Creat_Room_Failed,
     "create room", "room creation"},
    {"mid-join", Step::kJoin, PublisherState_Join_Room_Process, 3, PublisherState_Join_Room_Failed, "join room",
     "join"},
    {"mid-leave", Step::kLeave, PublisherState_Leave_Room_Process, -1, PublisherState_Leave_Room_Success, "leave room",
     nullptr},
};

Script withOutcome(Outcome outcome)
{
	Script script;
	script.outcome = outcome;
	script.times = 1;
	return script;
}

class PublisherHangTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		qxrtc_loopback::reset();
		ASSERT_EQ(setenv(kStepTimeoutVariable, std::to_string(kStepTimeoutMs).c_str(), 1), 0);
	}
	void TearDown() override
	{
		publisher.reset();
		while (qxrtc_loopback::heldCount(Step::kLeave) > 0) {
			qxrtc_loopback::answerHeld(Step::kLeave, Script{});
		}
		EXPECT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		qxfaults::expectCountedObjectsBalanced();
		unsetenv(kStepTimeoutVariable);
	}

	bool start()
	{
		publisher->configureMedia(640, 360, 30, 48000, 2);
		return publisher->start("1234", "token", "live", "rtc://hang/?key");
	}

	void settle()
	{
		qxfaults::settleFully([this] { Peer::barrier(*publisher); });
	}

	// Starts a run and waits until it hangs in `hang`'s step.
	void runInto(const Hang &hang)
	{
		qxrtc_loopback::setScript(hang.step, withOutcome(Outcome::kHold));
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
		EXPECT_EQ(result->detail, "");
		publisher->stop();
		settle();
		EXPECT_EQ(Peer::state(*publisher), PublisherState_Leave_Room_Success);
		EXPECT_EQ(listener.count(), seen + 1);
	}

	void endPublisher()
	{
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		qxfaults::expectCountedObjectsBalanced();
	}

	WaitingListener listener;
	std::unique_ptr<QXRtcPublisher> publisher;
};

// The host stops during the step and starts again at once: the start waits, the stopped run
// ends with the step's answer, whatever it is, without a word, and the waiting start then
// publishes in a room of its own.
TEST_F(PublisherHangTest, StopAndRestartWhileAStepHangsThenTheAnswerComes)
{
	struct Answer {
		const char *name;
		Outcome outcome;
	};
	const Answer answers[] = {{"answered", Outcome::kSucceed}, {"refused", Outcome::kFail}};
	for (const Hang &hang : hangs) {
		for (const Answer &answer : answers) {
			// A leave has no failure to answer with.
			if (hang.step == Step::kLeave && answer.outcome == Outcome::kFail) {
				continue;
			}
			SCOPED_TRACE(std::string(hang.name) + ", " + answer.name);
			qxrtc_loopback::reset();
			publisher = std::make_unique<QXRtcPublisher>(&listener);
			ASSERT_NO_FATAL_FAILURE(runInto(hang));
			const std::size_t results = listener.count();
			const std::size_t logins = qxrtc_loopback::callsOf(CallKind::kLogin).size();

			publisher->stop();
			EXPECT_TRUE(start()) << "a start during a stopped step waits for its answer";
			settle();
			EXPECT_EQ(Peer::state(*publisher), hang.stuckIn);
			EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kLogin).size(), logins);

			ASSERT_TRUE(qxrtc_loopback::answerHeld(hang.step, withOutcome(answer.outcome)));
			const auto result = listener.waitForResult(results);
			ASSERT_TRUE(result.has_value());
			EXPECT_EQ(result->code, 0) << "the stopped run reports nothing; the waiting start publishes";
			EXPECT_EQ(result->conferenceId, qxrtc_loopback::roomIds().back())
			    << "the room of the stopped run is not kept";
			EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kLogin).size(), logins + 1);
			publisher->stop();
			settle();
			EXPECT_EQ(Peer::state(*publisher), PublisherState_Leave_Room_Success);
			EXPECT_EQ(listener.count(), results + 1) << "nothing after the stops";
			ASSERT_NO_FATAL_FAILURE(endPublisher());
		}
	}
}

// Destruction returns while the step is still unanswered (a publisher that joins, or is
// leaving, waits at most the step timeout for its leave), reports nothing, and the answer
// that comes after it finds no publisher.
TEST_F(PublisherHangTest, DestroyWhileAStepHangsThenTheAnswerComes)
{
	for (const Hang &hang : hangs) {
		for (const bool stopFirst : {true, false}) {
			SCOPED_TRACE(std::string(hang.name) + (stopFirst ? ", stopped first" : ""));
			qxrtc_loopback::reset();
			publisher = std::make_unique<QXRtcPublisher>(&listener);
			ASSERT_NO_FATAL_FAILURE(runInto(hang));
			const std::size_t results = listener.count();
			const std::size_t leaves = qxrtc_loopback::callsOf(CallKind::kRoomLeave).size();

			if (stopFirst) {
				publisher->stop();
			}
			publisher.reset();
			EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kRoomLeave).size(),
				  leaves + (hang.step == Step::kJoin ? 1 : 0))
			    << "a joining publisher leaves its room as it goes, a leaving one does not leave twice";
			ASSERT_TRUE(qxrtc_loopback::answerHeld(hang.step, Script{}));
			ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
			EXPECT_EQ(listener.count(), results) << "nothing reaches a destroyed publisher";
			qxfaults::expectCountedObjectsBalanced();

			publisher = std::make_unique<QXRtcPublisher>(&listener);
			ASSERT_NO_FATAL_FAILURE(expectFullRun());
			ASSERT_NO_FATAL_FAILURE(endPublisher());
		}
	}
}

// A step the library never answers times out: the run fails with the step's code and says so
// (a leave counts as left), and the next start on the same publisher publishes. A start made
// while the leave waits is carried out once it timed out.
TEST_F(PublisherHangTest, AStepNeverAnsweredTimesOutThenThePublisherRunsAgain)
{
	const std::string within = " within " + std::to_string(kStepTimeoutMs) + " ms";
	for (const Hang &hang : hangs) {
		SCOPED_TRACE(hang.name);
		qxrtc_loopback::reset();
		publisher = std::make_unique<QXRtcPublisher>(&listener);
		qxrtc_loopback::setScript(hang.step, withOutcome(Outcome::kNeverAnswer));
		const std::size_t seen = listener.count();
		ASSERT_TRUE(start());
		const auto result = listener.waitForResult(seen);
		ASSERT_TRUE(result.has_value());
		if (hang.step == Step::kLeave) {
			ASSERT_EQ(result->code, 0);
			publisher->stop();
		} else {
			EXPECT_EQ(result->code, hang.timeoutCode);
			EXPECT_EQ(result->detail, std::string("no answer to the ") + hang.reportedAs + within);
			settle();
			EXPECT_EQ(Peer::state(*publisher), hang.timedOutIn);
		}

		ASSERT_NO_FATAL_FAILURE(expectFullRun());
		EXPECT_EQ(qxfaults::publisherLogLines(std::string("RtcSdkClient ") + hang.loggedAs + " not answered" +
						      within + (hang.step == Step::kLeave ? ", taken as left" : "")),
			  1u);
		EXPECT_EQ(listener.count(), seen + 2) << "one result per start";
		ASSERT_NO_FATAL_FAILURE(endPublisher());
	}
}

} // namespace
