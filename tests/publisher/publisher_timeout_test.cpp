// Steps the library does not answer in time: each fails once with its code and says why, a
// late answer changes nothing, a leave counts as left, and the next start publishes.

#include <algorithm>

#include "publisher/environment_settings.h"
#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Step;
using Heard = RecordingListener::Heard;

// For login, room creation and join in turn, the first answer is held back until the step times
// out, then delivered late, and the same publisher is started again.
TEST_F(PublisherTest, AStepNotAnsweredInTimeFailsOnceAndTheNextStartPublishes)
{
	struct Case {
		Step step;
		PublishResult code;
		// The detail is what the listener hears, the line is what the log gets at level 2.
		const char *detail;
		const char *line;
	};
	const Case cases[] = {
	    {Step::kLogin, PublishResult_Login_Failed, "no answer to the login within 150 ms",
	     "RtcSdkClient login not answered within 150 ms"},
	    {Step::kCreateRoom, PublishResult_Create_Room_Failed, "no answer to the room creation within 150 ms",
	     "RtcSdkClient create room not answered within 150 ms"},
	    {Step::kJoin, PublishResult_Join_Room_Failed, "no answer to the join within 150 ms",
	     "RtcSdkClient join room not answered within 150 ms"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		qxrtc_loopback::reset();
		RecordingListener heard;
		makePublisher(&heard);
		// Read at the start, not only when the publisher was made.
		const ScopedStepTimeout shortSteps("150");
		qxrtc_loopback::Script hold;
		hold.outcome = Outcome::kHold;
		// Only the first request is held, so the second start below gets its answer as usual.
		// Holding, unlike never answering, keeps the answer for answerHeld to deliver late.
		hold.times = 1;
		qxrtc_loopback::setScript(c.step, hold);
		ASSERT_TRUE(startRun());
		// Nothing signals that a timeout has fired, so the result is polled for; settle alone
		// could return while the step is still waiting.
		ASSERT_TRUE(eventually([&] { return !heard.results().empty(); }));
		settle();
		// Only a failed join has a room to name; the other two steps fail before the publisher has
		// one.
		const std::string roomId = c.step == Step::kJoin ? qxrtc_loopback::roomIds().at(0) : "";
		EXPECT_EQ(heard.results(), (std::vector<Heard>{{"result", c.code, roomId, c.detail}}));
		const auto log = publisherLog();
		EXPECT_EQ(std::count(log.begin(), log.end(), std::pair<int32_t, std::string>{2, c.line}), 1);

		// The answer that comes after all is not taken for one.
		ASSERT_TRUE(qxrtc_loopback::answerHeld(c.step, {}));
		settle();
		EXPECT_EQ(heard.results().size(), 1u);

		ASSERT_TRUE(startRun());
		settle();
		EXPECT_EQ(state(), PublisherState_Join_Room_Success);
		const std::vector<Heard> results = heard.results();
		ASSERT_EQ(results.size(), 2u);
		// In the join case the first run left a room in the list too, so the new run's room is the
		// last one.
		EXPECT_EQ(results[1],
			  (Heard{"result", PublishResult_Publishing, qxrtc_loopback::roomIds().back(), ""}));
		// The listener is local to this pass while the publisher belongs to the fixture, so the
		// publisher has to be destroyed first.
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		expectReferencesBalanced();
		EXPECT_TRUE(roomsLeftWrongly().empty()) << ::testing::PrintToString(roomsLeftWrongly());
	}
}

TEST_F(PublisherTest, ALeaveNotAnsweredInTimeCountsAsLeftAndTheWaitingStartRuns)
{
	const ScopedStepTimeout shortSteps("150");
	qxrtc_loopback::Script hang;
	hang.outcome = Outcome::kNeverAnswer;
	hang.times = 1;
	qxrtc_loopback::setScript(Step::kLeave, hang);
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	const std::string firstRoom = qxrtc_loopback::roomIds().at(0);
	publisher->stop();
	// The start is accepted although the leave is still unanswered; its run begins once that leave
	// has timed out.
	EXPECT_TRUE(startRun("9", "live9"));
	ASSERT_TRUE(eventually([&] { return listener.results().size() == 2; }));
	settle();

	const std::string timedOut = "RtcSdkClient leave room not answered within 150 ms, taken as left";
	const auto log = publisherLog();
	EXPECT_EQ(std::count(log.begin(), log.end(), std::pair<int32_t, std::string>{2, timedOut}), 1);
	// Log lines and library calls are recorded in one sequence, so comparing positions in it shows
	// which came first.
	const std::vector<qxrtc_loopback::Call> all = qxrtc_loopback::calls();
	const auto line = std::find_if(all.begin(), all.end(),
				       [&](const qxrtc_loopback::Call &call) { return call.text == timedOut; });
	const auto login = std::find_if(all.begin(), all.end(), [](const qxrtc_loopback::Call &call) {
		// The user id joins live id and login pin: startRun("9", "live9") logs in as live9_9,
		// which tells this login from the first run's.
		return call.kind == CallKind::kLogin && call.userId == "live9_9";
	});
	ASSERT_NE(login, all.end());
	EXPECT_LT(line, login) << "the start waited for the leave";
	EXPECT_EQ(qxrtc_loopback::roomObserver(firstRoom), nullptr) << "the room is let go as if left";
	EXPECT_EQ(listener.results(),
		  (std::vector<Heard>{{"result", PublishResult_Publishing, firstRoom, ""},
				      {"result", PublishResult_Publishing, qxrtc_loopback::roomIds().at(1), ""}}));
}

TEST(StepTimeoutSettingTest, WholeMillisecondsFromOneToAnHourElseTheDefault)
{
	const std::pair<const char *, int> cases[] = {
	    {nullptr, 20000},   {"", 20000},   {"1", 1},        {"3600000", 3600000}, {"0000150", 150},    {"0", 20000},
	    {"3600001", 20000}, {"-5", 20000}, {"12ms", 20000}, {" 5", 20000},        {"99999999", 20000},
	};
	for (const auto &[text, ms] : cases) {
		SCOPED_TRACE(text ? text : "(unset)");
		if (text) {
			setenv(qx_step_timeout::kVariable, text, 1);
		} else {
			unsetenv(qx_step_timeout::kVariable);
		}
		EXPECT_EQ(stepTimeoutFromEnvironment(), ms);
	}
	unsetenv(qx_step_timeout::kVariable);
}

} // namespace
