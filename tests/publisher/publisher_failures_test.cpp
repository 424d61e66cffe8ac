// Failures of a run, each reported once with its code, and the refusals of `start`.

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Step;

TEST_F(PublisherTest, EachFailureIsReportedOnceWithItsCode)
{
	struct Case {
		const char *name;
		Step step;
		Outcome outcome;
		PublisherState endState;
		int32_t code;
		bool roomCreated;
	};
	const Case cases[] = {
	    {"login refused", Step::kLogin, Outcome::kFail, PublisherState_Login_Failed, 1, false},
	    {"room refused", Step::kCreateRoom, Outcome::kFail, PublisherState_Creat_Room_Failed, 2, false},
	    {"room reported without a room", Step::kCreateRoom, Outcome::kSucceedWithoutRoom,
	     PublisherState_Creat_Room_Failed, 2, false},
	    {"join refused", Step::kJoin, Outcome::kFail, PublisherState_Join_Room_Failed, 3, true},
	    {"no local stream", Step::kCreateLocalStream, Outcome::kFail, PublisherState_Join_Room_Failed, 3, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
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
			  (std::vector<RecordingListener::Heard>{{"result", c.code, conferenceId, ""}}));

		// Nothing more comes of it: no retry, and a stop changes nothing or leaves the room.
		publisher->stop();
		settle();
		EXPECT_EQ(heard.results().size(), 1u);
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		expectReferencesBalanced();
	}
}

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
		makePublisher(nullptr);
		ASSERT_TRUE(startRun());
		settle();
		const auto log = publisherLog();
		const auto at = std::find(log.begin(), log.end(), std::pair<int32_t, std::string>{2, c.line});
		ASSERT_NE(at, log.end());
		ASSERT_NE(at + 1, log.end());
		EXPECT_EQ((at + 1)->second, "publish state change:PublisherState_Creat_Room_Process =====> "
					    "PublisherState_Creat_Room_Failed")
		    << "the line comes before the event";
		publisher.reset();
	}
}

TEST_F(PublisherTest, StartRefusesZeroMediaParametersWithOneLine)
{
	struct Case {
		int32_t width, height, fps, rate, channels;
		const char *line;
	};
	const Case cases[] = {
	    {1280, 720, 0, 48000, 2, "start publish error parameters: 1280 720 0 48000 2"},
	    {0, 0, 0, 0, 0, "start publish error parameters: 0 0 0 0 0"},
	    {-1, 720, 30, 48000, 0, "start publish error parameters: -1 720 30 48000 0"},
	};
	makePublisher();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		qxrtc_loopback::reset();
		EXPECT_TRUE(publisher->configureMedia(c.width, c.height, c.fps, c.rate, c.channels));
		EXPECT_FALSE(publisher->start("1234", "tok", "live7", "svc"));
		EXPECT_EQ(publisherLog(), (std::vector<std::pair<int32_t, std::string>>{{3, c.line}}));
		EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kInitialize).empty());
		EXPECT_TRUE(Peer::snapshot(*publisher).liveId.empty()) << "no member changes";
	}
	EXPECT_EQ(state(), PublisherState_Init);
	EXPECT_TRUE(listener.heard().empty());
}

TEST_F(PublisherTest, NegativeMediaParametersPass)
{
	makePublisher();
	publisher->configureMedia(-1, -2, -3, -4, -5);
	EXPECT_TRUE(publisher->start("1234", "tok", "live7", "svc"));
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kInitialize).size(), 1u);
}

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
	EXPECT_EQ(s.userId, "live7_1234");
	EXPECT_EQ(s.clientToken, "tok");
	EXPECT_EQ(s.serviceAddress, "svc");
	EXPECT_EQ(s.state, PublisherState_Init);
	EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kLogin).empty());
	EXPECT_TRUE(listener.heard().empty());
}

TEST_F(PublisherTest, StartInAStateThatRefusesTheLoginStillSucceeds)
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
	    {"leave pending", Step::kLeave, Outcome::kNeverAnswer, PublisherState_Leave_Room_Process},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qxrtc_loopback::reset();
		qxrtc_loopback::Script script;
		script.outcome = c.outcome;
		qxrtc_loopback::setScript(c.step, script);
		RecordingListener heard;
		makePublisher(&heard);
		ASSERT_TRUE(startRun());
		settle();
		publisher->stop();
		settle();
		ASSERT_EQ(state(), c.state);
		const std::size_t resultsBefore = heard.results().size();
		const std::size_t loginsBefore = qxrtc_loopback::callsOf(CallKind::kLogin).size();

		EXPECT_TRUE(startRun("9", "live9"));
		settle();
		EXPECT_EQ(state(), c.state);
		EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kLogin).size(), loginsBefore);
		EXPECT_EQ(countLines(wrongState(c.state)), c.state == PublisherState_Leave_Room_Process ? 1u : 2u);
		EXPECT_EQ(heard.results().size(), resultsBefore);
		EXPECT_EQ(Peer::snapshot(*publisher).userId, "live9_9");
		publisher.reset();
	}
}

} // namespace
