// Failures of a run, each reported once with its code, and the refusals of `start`.

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Step;

// Each row scripts one step to go wrong, runs until nothing is pending, then compares the end
// state and the complete list of results, so a second report or a missing one fails as well.
TEST_F(PublisherTest, EachFailureIsReportedOnceWithItsCode)
{
	struct Case {
		const char *name;
		Step step;
		Outcome outcome;
		PublisherState endState;
		PublishResult code;
		// True where the failing step comes after room creation; the result then has to carry that
		// room's id instead of an empty one.
		bool roomCreated;
		const char *detail;
	};
	// The code -7 and its message are scripted for every row, but only the refused room quotes
	// them in its detail; the other details are fixed texts.
	const Case cases[] = {
	    {"login refused", Step::kLogin, Outcome::kFail, PublisherState_Login_Failed, PublishResult_Login_Failed,
	     false, "the service refused the login"},
	    {"room refused", Step::kCreateRoom, Outcome::kFail, PublisherState_Creat_Room_Failed,
	     PublishResult_Create_Room_Failed, false, "the service refused the room (code -7: quota exceeded)"},
	    {"room reported without a room", Step::kCreateRoom, Outcome::kSucceedWithoutRoom,
	     PublisherState_Creat_Room_Failed, PublishResult_Create_Room_Failed, false,
	     "the service reported a room and handed over none"},
	    {"join refused", Step::kJoin, Outcome::kFail, PublisherState_Join_Room_Failed,
	     PublishResult_Join_Room_Failed, true, "the room refused the join"},
	    {"no local stream", Step::kCreateLocalStream, Outcome::kFail, PublisherState_Join_Room_Failed,
	     PublishResult_Join_Room_Failed, true, "the client library gave no local stream"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Clears the previous row's script and records, so that the first room id read below
		// belongs to this row's run.
		qxrtc_loopback::reset();
		RecordingListener heard;
		qxrtc_loopback::Script script;
		script.outcome = c.outcome;
		script.code = -7;
		script.message = "quota exceeded";
		qxrtc_loopback::setScript(c.step, script);

		makePublisher(&heard);
		ASSERT_TRUE(startRun());
		settle();
		EXPECT_EQ(state(), c.endState);
		const std::string conferenceId = c.roomCreated ? qxrtc_loopback::roomIds().at(0) : "";
		EXPECT_EQ(heard.results(),
			  (std::vector<RecordingListener::Heard>{{"result", c.code, conferenceId, c.detail}}));

		// Nothing more comes of it: no retry, and a stop changes nothing or leaves the room.
		publisher->stop();
		settle();
		EXPECT_EQ(heard.results().size(), 1u);
		// Destroyed before `heard` leaves scope, since the publisher was given its address, and
		// before the reference check, since it may still hold library objects.
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		expectReferencesBalanced();
	}
}

// A failed creation after an earlier run's room reports no room, not the old one.
TEST_F(PublisherTest, RoomIdIsClearedWhenARunBegins)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	publisher->stop();
	settle();
	qxrtc_loopback::Script fail;
	fail.outcome = Outcome::kFail;
	fail.code = -7;
	fail.message = "quota exceeded";
	// Scripted only after the first run has ended and for one use, so just the second creation
	// fails.
	fail.times = 1;
	qxrtc_loopback::setScript(Step::kCreateRoom, fail);
	ASSERT_TRUE(startRun());
	settle();
	const std::vector<RecordingListener::Heard> results = listener.results();
	// The first run gave one result, its stop gave none, and the failed creation gave the second,
	// which therefore sits at index 1.
	ASSERT_EQ(results.size(), 2u);
	EXPECT_EQ(results[1], (RecordingListener::Heard{"result", PublishResult_Create_Room_Failed, "",
							"the service refused the room (code -7: quota exceeded)"}));
}

// The local stream is asked for before the join, so without one the run ends there: a room exists,
// yet neither a join nor a track call is recorded.
TEST_F(PublisherTest, NoLocalStreamMeansNoJoinCall)
{
	qxrtc_loopback::Script fail;
	fail.outcome = Outcome::kFail;
	qxrtc_loopback::setScript(Step::kCreateLocalStream, fail);
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kRoomJoin).empty());
	EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kStreamEnableTracks).empty());
	EXPECT_FALSE(Peer::snapshot(*publisher).holdsLocalStream);
	const RtcVideoFrame frame{};
	publisher->pushVideoFrame(&frame); // nowhere to go: dropped
}

TEST_F(PublisherTest, RoomCreationFailureIsLoggedWithTheLibraryCodeAndMessage)
{
	struct Case {
		int32_t code;
		const char *message;
		const char *line;
	};
	// The line is code, comma, message, with nothing escaped or left out: an empty message leaves
	// a trailing comma, a comma inside the message stays as it is, and code 0 is still logged as a
	// failure because the outcome decides, not the code.
	const Case cases[] = {
	    {-7, "quota exceeded", "RtcSdkClient create room failed:-7,quota exceeded"},
	    {42, "", "RtcSdkClient create room failed:42,"},
	    {0, "a,b", "RtcSdkClient create room failed:0,a,b"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		qxrtc_loopback::reset();
		qxrtc_loopback::Script fail;
		fail.outcome = Outcome::kFail;
		fail.code = c.code;
		fail.message = c.message;
		qxrtc_loopback::setScript(Step::kCreateRoom, fail);
		// Runs without a listener, so the log line must not depend on someone being told of the
		// failure.
		makePublisher(nullptr);
		ASSERT_TRUE(startRun());
		settle();
		const auto log = publisherLog();
		const auto at = std::find(log.begin(), log.end(), std::pair<int32_t, std::string>{2, c.line});
		ASSERT_NE(at, log.end());
		// Checked before the next entry is read, as the match could be the last line of the log.
		ASSERT_NE(at + 1, log.end());
		EXPECT_EQ((at + 1)->second, "publish state change:PublisherState_Creat_Room_Process =====> "
					    "PublisherState_Creat_Room_Failed")
		    << "the line comes before the event";
		publisher.reset();
	}
}

// The refusal belongs to `start`: configureMedia accepts the same values and returns true.
TEST_F(PublisherTest, StartRefusesZeroMediaParametersWithOneLine)
{
	struct Case {
		int32_t width, height, fps, rate, channels;
		const char *line;
	};
	// One zero is enough to refuse. In the last row the width of -1 is not the cause, since
	// negative values pass; the channel count of 0 is.
	const Case cases[] = {
	    {1280, 720, 0, 48000, 2, "start publish error parameters: 1280 720 0 48000 2"},
	    {0, 0, 0, 0, 0, "start publish error parameters: 0 0 0 0 0"},
	    {-1, 720, 30, 48000, 0, "start publish error parameters: -1 720 30 48000 0"},
	};
	// One publisher serves all the rows, because a refused start leaves it in its initial state
	// with nothing to undo.
	makePublisher();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		qxrtc_loopback::reset();
		EXPECT_TRUE(publisher->configureMedia(c.width, c.height, c.fps, c.rate, c.channels));
		EXPECT_FALSE(publisher->start("1234", "tok", "live7", "svc"));
		EXPECT_EQ(publisherLog(), (std::vector<std::pair<int32_t, std::string>>{{3, c.line}}));
		// The values are checked before the library is touched, so no initialize call is recorded.
		EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kInitialize).empty());
		EXPECT_TRUE(Peer::snapshot(*publisher).liveId.empty()) << "no member changes";
	}
	EXPECT_EQ(state(), PublisherState_Init);
	EXPECT_TRUE(listener.heard().empty());
}

// The check is for zero and not for a sensible range, so five negative values still get as far as
// initializing the client.
TEST_F(PublisherTest, NegativeMediaParametersPass)
{
	makePublisher();
	publisher->configureMedia(-1, -2, -3, -4, -5);
	EXPECT_TRUE(publisher->start("1234", "tok", "live7", "svc"));
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kInitialize).size(), 1u);
}

// The strings are stored before the client is initialized and are not rolled back when that is
// refused. The state stays initial, no login follows and the listener hears nothing: the caller
// learns of it from the return value and the log.
TEST_F(PublisherTest, RefusedInitializeFailsTheStartAndKeepsTheNewStrings)
{
	qxrtc_loopback::Script refuse;
	refuse.outcome = Outcome::kFail;
	refuse.code = -3;
	qxrtc_loopback::setScript(Step::kInitialize, refuse);
	makePublisher();
	EXPECT_FALSE(startRun("1234", "live7", "tok", "svc"));
	EXPECT_EQ(publisherLog(),
		  (std::vector<std::pair<int32_t, std::string>>{{3, "RtcSdkClient initialize error :-3"}}));
	const Peer::Snapshot s = Peer::snapshot(*publisher);
	// Joined from the live id and the user id given to startRun: "live7" and "1234" make
	// "live7_1234".
	EXPECT_EQ(s.userId, "live7_1234");
	EXPECT_EQ(s.clientToken, "tok");
	EXPECT_EQ(s.serviceAddress, "svc");
	EXPECT_EQ(s.state, PublisherState_Init);
	EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kLogin).empty());
	EXPECT_TRUE(listener.heard().empty());
}

// The failed run is over, or its room is being left: the next start is a run of its own, with
// what that start gave, and is heard of once.
TEST_F(PublisherTest, StartAfterAFailureOrDuringALeaveIsANewRun)
{
	struct Case {
		const char *name;
		Step step;
		Outcome outcome;
		PublisherState state;
	};
	const Case cases[] = {
	    {"login failed", Step::kLogin, Outcome::kFail, PublisherState_Login_Failed},
	    {"room failed", Step::kCreateRoom, Outcome::kFail, PublisherState_Creat_Room_Failed},
	    {"leave held", Step::kLeave, Outcome::kHold, PublisherState_Leave_Room_Process},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qxrtc_loopback::reset();
		qxrtc_loopback::Script script;
		script.outcome = c.outcome;
		// Only the first run meets the scripted outcome; the second finds the step answering
		// normally and can reach the joined state.
		script.times = 1;
		qxrtc_loopback::setScript(c.step, script);
		RecordingListener heard;
		makePublisher(&heard);
		ASSERT_TRUE(startRun());
		settle();
		// The first run of this row joins normally; only a stop brings it to the leave, whose
		// answer is then held.
		if (c.state == PublisherState_Leave_Room_Process) {
			publisher->stop();
			settle();
		}
		ASSERT_EQ(state(), c.state);
		// Each row has one result by now, a failure or, for the held leave, the successful
		// publish. The new start must bring the total to exactly 2.
		const std::size_t resultsBefore = heard.results().size();

		EXPECT_TRUE(startRun("9", "live9"));
		settle();
		if (c.state == PublisherState_Leave_Room_Process) {
			EXPECT_EQ(state(), PublisherState_Leave_Room_Process);
			EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kLogin).size(), 1u)
			    << "the start waits for the leave";
			// A default script answers the leave, which lets the waiting start go on to its own
			// login.
			ASSERT_TRUE(qxrtc_loopback::answerHeld(Step::kLeave, {}));
			settle();
		}
		EXPECT_EQ(state(), PublisherState_Join_Room_Success);
		const auto logins = qxrtc_loopback::callsOf(CallKind::kLogin);
		// One login for each run, so the waiting start was neither dropped nor carried out twice.
		ASSERT_EQ(logins.size(), 2u);
		EXPECT_EQ(logins[1].userId, "live9_9");
		EXPECT_EQ(countLines(wrongState(c.state)), 0u);
		const std::vector<RecordingListener::Heard> results = heard.results();
		ASSERT_EQ(results.size(), resultsBefore + 1);
		EXPECT_EQ(results.back(), (RecordingListener::Heard{"result", PublishResult_Publishing,
								    qxrtc_loopback::roomIds().back(), ""}));
		publisher.reset();
		EXPECT_EQ(heard.heardWhileClosing(), 0);
	}
}

} // namespace
