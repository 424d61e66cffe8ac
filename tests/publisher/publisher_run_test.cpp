// A publishing run against the loopback library: the calls it makes, the records it passes,
// the states and log lines it goes through, and stopping and starting again.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using Heard = RecordingListener::Heard;

// Drives one publisher against a loopback library that records the calls it gets and can succeed,
// fail or hold the answer to a chosen step. A typical test makes the publisher, starts a run,
// settles it, then compares the recorded calls, the listener's reports, the log lines and the
// state with what is expected. To catch a run half way, a test sets a hold before the step is
// reached, waits until the answer is held, acts, and then releases it. The record and the client
// are shared by the process, so the looping tests reset the loopback before each case and destroy
// their publisher at its end.
TEST_F(PublisherTest, HappyPathCallsTheLibraryInOrderAndReportsSuccessOnce)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();

	EXPECT_EQ(state(), PublisherState_Join_Room_Success);
	const std::vector<CallKind> expected = {
	    CallKind::kCreateClient,        CallKind::kInitialize,           CallKind::kLogin,
	    CallKind::kCreateRoom,          CallKind::kRoomSetObserver,      CallKind::kCreateLocalStream,
	    CallKind::kStreamEnableTracks,  CallKind::kStreamSetAudioFormat, CallKind::kRoomJoin,
	    CallKind::kRoomStartPublishing, CallKind::kRoomSetVideoProfile,
	};
	// The client outlives a test, so its creation is recorded only when this test is the first to
	// need it. Putting the entry back lets one expected list serve both orders, and the empty
	// check keeps front() off an empty vector, which would be undefined.
	std::vector<CallKind> seen = controlCalls();
	if (!seen.empty() && seen.front() != CallKind::kCreateClient) {
		seen.insert(seen.begin(), CallKind::kCreateClient); // made by an earlier test
	}
	EXPECT_EQ(seen, expected);

	const std::vector<std::string> rooms = qxrtc_loopback::roomIds();
	// A fatal check, because rooms[0] is read next and must exist.
	ASSERT_EQ(rooms.size(), 1u);
	// The whole list is compared, so a second result or a report in another order fails as well as
	// a missing one.
	EXPECT_EQ(listener.heard(), (std::vector<Heard>{{"room-created", -1, rooms[0], ""},
							{"result", PublishResult_Publishing, rooms[0], ""}}));

	const auto tracks = qxrtc_loopback::callsOf(CallKind::kStreamEnableTracks);
	ASSERT_EQ(tracks.size(), 1u);
	EXPECT_TRUE(tracks[0].audio);
	EXPECT_TRUE(tracks[0].video);
	const auto audio = qxrtc_loopback::callsOf(CallKind::kStreamSetAudioFormat);
	ASSERT_EQ(audio.size(), 1u);
	EXPECT_TRUE(audio[0].enabled);
	EXPECT_EQ(audio[0].sampleRate, 48000);
	EXPECT_EQ(audio[0].channels, 2);
	const auto join = qxrtc_loopback::callsOf(CallKind::kRoomJoin);
	ASSERT_EQ(join.size(), 1u);
	EXPECT_TRUE(join[0].publishOptions.empty());
	EXPECT_TRUE(join[0].subscribeOptions.empty());
	const auto profile = qxrtc_loopback::callsOf(CallKind::kRoomSetVideoProfile);
	ASSERT_EQ(profile.size(), 1u);
	EXPECT_EQ(profile[0].width, 1280);
	EXPECT_EQ(profile[0].height, 720);
	EXPECT_EQ(profile[0].fps, 30);
	const auto observers = qxrtc_loopback::callsOf(CallKind::kRoomSetObserver);
	ASSERT_EQ(observers.size(), 1u);
	// The publisher implements more than one observer interface, and the address of a base can
	// differ from that of the object, so the cast picks the base that the room was given.
	EXPECT_EQ(observers[0].roomObserver, static_cast<const qxrtc::IRoomObserver *>(publisher.get()));
}

TEST_F(PublisherTest, HappyPathLogsEveryStateChangeAsOneLine)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();

	// Each line starts from the state the line before ended in, so a skipped or repeated change
	// breaks the chain. State names are compared as spelled, "Creat" included, so changing that
	// text changes this list too.
	const std::vector<std::pair<int32_t, std::string>> expected = {
	    {1, "publish state change:PublisherState_Init =====> PublisherState_Login_Process"},
	    {1, "publish state change:PublisherState_Login_Process =====> PublisherState_Login_Success"},
	    {1, "publish state change:PublisherState_Login_Success =====> PublisherState_Creat_Room_Process"},
	    {1, "publish state change:PublisherState_Creat_Room_Process =====> PublisherState_Creat_Room_Success"},
	    {1, "publish state change:PublisherState_Creat_Room_Success =====> PublisherState_Join_Room_Process"},
	    {1, "publish state change:PublisherState_Join_Room_Process =====> PublisherState_Join_Room_Success"},
	};
	EXPECT_EQ(publisherLog(), expected);
}

TEST_F(PublisherTest, InitializeIsGivenTheClientRecordAtEveryStart)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	// A true return does not mean that a run began. The refusal shows only in the log line and in
	// the initialize count staying at one, and both are read without a settle, so they must be in
	// place when start returns.
	ASSERT_TRUE(startRun()); // refused by the run in flight, which keeps the client as it is
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kInitialize).size(), 1u);
	EXPECT_EQ(countLines(wrongState(PublisherState_Join_Room_Success)), 1u);
	publisher->stop();
	settle();
	ASSERT_TRUE(startRun());
	settle();

	const auto initializes = qxrtc_loopback::callsOf(CallKind::kInitialize);
	ASSERT_EQ(initializes.size(), 2u);
	for (const qxrtc_loopback::Call &call : initializes) {
		// Reading an empty optional is undefined, so a record without its configuration ends the
		// test here.
		ASSERT_TRUE(call.clientConfig.has_value());
		const qxrtc::RtcClientConfig &config = *call.clientConfig;
		EXPECT_EQ(config.observer, static_cast<qxrtc::IRtcClientObserver *>(publisher.get()));
		EXPECT_EQ(config.appId, "demo5");
		EXPECT_EQ(config.serverHost, "rtc.qxrtc.local");
		EXPECT_EQ(config.serverPort, 2000);
		EXPECT_EQ(config.tlsMode, "no-tls");
		EXPECT_EQ(config.clientType, "obs_win");
		EXPECT_EQ(config.logLevel, 0);
		EXPECT_EQ(config.logPath, "./media.log");
		EXPECT_EQ(config.logFileSizeLimit, 1073741824);
	}
	// Three starts give two results: one for each run that published and none for the refused one.
	EXPECT_EQ(listener.results().size(), 2u);
}

// The user id is the live id, an underscore and a pin: the caller's pin if given, else the setting
// if it is not empty, else the built-in one. The room name takes only the caller's pin. With no
// pin, live id "live7" and setting "other-pin", the user is "live7_other-pin" but the room is just
// "live7".
TEST_F(PublisherTest, UserIdAndRoomNameComeFromTheLiveIdAndPin)
{
	struct Case {
		const char *loginPin;
		const char *liveId;
		const char *pinSetting; // QX_RTC_DEFAULT_LOGIN_PIN, null when unset
		const char *userId;
		const char *roomName;
	};
	const Case cases[] = {
	    {"1234", "live7", nullptr, "live7_1234", "live7_1234"},
	    {"", "live7", nullptr, "live7_host-dsk-shared-id", "live7"},
	    {"", "", nullptr, "_host-dsk-shared-id", ""},
	    {"", "live7", "", "live7_host-dsk-shared-id", "live7"},
	    {"", "live7", "other-pin", "live7_other-pin", "live7"},
	    {"9", "live7", "other-pin", "live7_9", "live7_9"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.loginPin) + "|" + c.liveId + "|" +
			     (c.pinSetting ? c.pinSetting : "(unset)"));
		// The checks below expect exactly one login and one room, so calls recorded for the
		// previous case must be gone.
		qxrtc_loopback::reset();
		if (c.pinSetting) {
			setenv("QX_RTC_DEFAULT_LOGIN_PIN", c.pinSetting, 1);
		} else {
			// Unset rather than left alone, so that a value in the environment the tests are run
			// from cannot reach a case that expects none.
			unsetenv("QX_RTC_DEFAULT_LOGIN_PIN");
		}
		makePublisher();
		// startRun takes the live id before the token, while the publisher's own start takes the
		// token first. Both are strings, so a swap would still compile.
		ASSERT_TRUE(startRun(c.loginPin, c.liveId, "tok", "svc"));
		settle();
		// The environment belongs to the whole process. It is cleared once the run has settled, so
		// that the run sees one value throughout and later tests do not inherit it.
		unsetenv("QX_RTC_DEFAULT_LOGIN_PIN");

		const auto logins = qxrtc_loopback::callsOf(CallKind::kLogin);
		ASSERT_EQ(logins.size(), 1u);
		EXPECT_EQ(logins[0].userId, c.userId);
		EXPECT_EQ(logins[0].token, "tok");
		const auto rooms = qxrtc_loopback::callsOf(CallKind::kCreateRoom);
		ASSERT_EQ(rooms.size(), 1u);
		ASSERT_TRUE(rooms[0].roomConfig.has_value());
		const qxrtc::RoomConfig &config = *rooms[0].roomConfig;
		EXPECT_EQ(config.roomName, c.roomName);
		EXPECT_EQ(config.roomLabel, "qx-rtc-output-publish");
		EXPECT_FALSE(config.roomFlag);
		EXPECT_EQ(config.roomKind, 1);
		EXPECT_EQ(config.serviceAddress, "svc");
		EXPECT_FALSE(config.closingFlags[0]);
		EXPECT_TRUE(config.closingFlags[1]);
		publisher.reset();
	}
}

TEST_F(PublisherTest, ServerHostIsASettingWithABuiltInDefault)
{
	setenv("QX_RTC_SERVER_HOST", "127.0.0.1", 1);
	makePublisher();
	ASSERT_TRUE(startRun());
	unsetenv("QX_RTC_SERVER_HOST");
	// No settle is needed first: with no other publisher holding the client, initialize has been
	// called by the time start returns.
	const auto initializes = qxrtc_loopback::callsOf(CallKind::kInitialize);
	ASSERT_EQ(initializes.size(), 1u);
	EXPECT_EQ(initializes[0].clientConfig->serverHost, "127.0.0.1");
}

TEST_F(PublisherTest, SecretsNeverReachALogLine)
{
	makePublisher();
	// The two marked texts are the token and the part of the address after the question mark. The
	// run goes on through stop, so the lines logged while leaving are searched too.
	ASSERT_TRUE(startRun("1234", "live7", "secret-token", "rtc://host/app?stream-key"));
	settle();
	publisher->stop();
	settle();
	for (const auto &line : publisherLog()) {
		EXPECT_EQ(line.second.find("secret-token"), std::string::npos) << line.second;
		EXPECT_EQ(line.second.find("stream-key"), std::string::npos) << line.second;
	}
}

TEST_F(PublisherTest, StopLeavesTheRoomAndTheNextStartPublishesAgain)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	const std::string firstRoom = qxrtc_loopback::roomIds().at(0);

	qxrtc_loopback::Script hold;
	hold.outcome = qxrtc_loopback::Outcome::kHold;
	hold.times = 1;
	// Without the hold the worker could answer the leave before the state is read, and the process
	// state might never be seen. One hold is enough, as later leaves should be answered normally.
	qxrtc_loopback::setScript(qxrtc_loopback::Step::kLeave, hold);
	publisher->stop();
	EXPECT_EQ(state(), PublisherState_Leave_Room_Process) << "stop returns once the leave was asked for";
	const auto leaves = qxrtc_loopback::callsOf(CallKind::kRoomLeave);
	ASSERT_EQ(leaves.size(), 1u);
	EXPECT_TRUE(leaves[0].stopPublishing);

	ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(qxrtc_loopback::Step::kLeave));
	ASSERT_TRUE(qxrtc_loopback::answerHeld(qxrtc_loopback::Step::kLeave, {}));
	settle();
	// Leaving gives up the room but keeps its id and the local stream, which is why frames pushed
	// after a leave still have somewhere to go.
	Peer::Snapshot left = Peer::snapshot(*publisher);
	EXPECT_EQ(left.state, PublisherState_Leave_Room_Success);
	EXPECT_FALSE(left.holdsRoom);
	EXPECT_TRUE(left.holdsLocalStream) << "leaving keeps the stream until the next join";
	EXPECT_EQ(left.roomId, firstRoom);
	EXPECT_EQ(countLines("RtcSdkClient on leaved room:" + firstRoom), 1u);
	EXPECT_EQ(listener.results().size(), 1u) << "leaving is not reported";

	ASSERT_TRUE(startRun("5678", "live8"));
	settle();
	EXPECT_EQ(state(), PublisherState_Join_Room_Success);
	const std::vector<std::string> rooms = qxrtc_loopback::roomIds();
	ASSERT_EQ(rooms.size(), 2u);
	EXPECT_EQ(listener.results(), (std::vector<Heard>{{"result", PublishResult_Publishing, rooms[0], ""},
							  {"result", PublishResult_Publishing, rooms[1], ""}}));
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kLogin).at(1).userId, "live8_5678");
	// Two runs made a stream each, and the first survived its own leave, so a count of one shows
	// that it was replaced at the second join and not kept beside the new one.
	EXPECT_EQ(qxrtc_loopback::countedStats(qxrtc_loopback::ObjectKind::kLocalStream).live, 1)
	    << "the second join released the first stream";
}

TEST_F(PublisherTest, StopAfterAFailedJoinLeavesTheRoom)
{
	qxrtc_loopback::Script fail;
	fail.outcome = qxrtc_loopback::Outcome::kFail;
	qxrtc_loopback::setScript(qxrtc_loopback::Step::kJoin, fail);
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	EXPECT_EQ(state(), PublisherState_Join_Room_Failed);

	// A failed join does not prove that the library is out of the room, so stop asks for a leave
	// here just as it does after a successful join.
	publisher->stop();
	settle();
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kRoomLeave).size(), 1u);
	EXPECT_EQ(state(), PublisherState_Leave_Room_Success);
}

// A stop while a step waits for the library is remembered; the run goes no further than that
// step's answer and is not heard of. A start made before the answer runs once it has come.
TEST_F(PublisherTest, StopWhileAStepWaitsEndsTheRunAtItsAnswer)
{
	using qxrtc_loopback::Outcome;
	using qxrtc_loopback::Step;
	struct Case {
		const char *name;
		Step step;
		PublisherState waiting;
		Outcome answer;
		PublisherState end;
	};
	// A success that arrives after the stop ends in the left state, while a refused login or room
	// keeps its own failed state. Join differs: either answer is followed by a leave. So "logged
	// in" ends as left with no leave call made, and "join refused" ends as left with one.
	const Case cases[] = {
	    {"logged in", Step::kLogin, PublisherState_Login_Process, Outcome::kSucceed,
	     PublisherState_Leave_Room_Success},
	    {"login refused", Step::kLogin, PublisherState_Login_Process, Outcome::kFail, PublisherState_Login_Failed},
	    {"room created", Step::kCreateRoom, PublisherState_Creat_Room_Process, Outcome::kSucceed,
	     PublisherState_Leave_Room_Success},
	    {"room refused", Step::kCreateRoom, PublisherState_Creat_Room_Process, Outcome::kFail,
	     PublisherState_Creat_Room_Failed},
	    {"joined", Step::kJoin, PublisherState_Join_Room_Process, Outcome::kSucceed,
	     PublisherState_Leave_Room_Success},
	    {"join refused", Step::kJoin, PublisherState_Join_Room_Process, Outcome::kFail,
	     PublisherState_Leave_Room_Success},
	};
	for (const Case &c : cases) {
		for (bool startBeforeTheAnswer : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (startBeforeTheAnswer ? ", started again before" : ""));
			qxrtc_loopback::reset();
			qxrtc_loopback::Script hold;
			hold.outcome = Outcome::kHold;
			// Only the stopped run is held. The next run passes through the same step and must be
			// answered at once, or it would never publish.
			hold.times = 1;
			qxrtc_loopback::setScript(c.step, hold);
			// The publisher keeps reporting to this object, so it is destroyed at the end of the
			// pass, before this goes out of scope.
			RecordingListener heard;
			makePublisher(&heard);
			ASSERT_TRUE(startRun());
			ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(c.step));
			settle();
			publisher->stop();
			EXPECT_EQ(state(), c.waiting);
			EXPECT_EQ(countLines("RtcSdkClient stop in " + stateName(c.waiting) +
					     ", the run ends with its answer"),
				  1u);
			// Taken after the stop, so that what is compared later holds only the calls brought on
			// by the answer or by the waiting start.
			const std::vector<CallKind> before = controlCalls();
			if (startBeforeTheAnswer) {
				EXPECT_TRUE(startRun("9", "live9"));
				settle();
				EXPECT_EQ(controlCalls(), before) << "the start waits for the answer";
			}

			qxrtc_loopback::Script answer;
			answer.outcome = c.answer;
			ASSERT_TRUE(qxrtc_loopback::answerHeld(c.step, answer));
			settle();
			// With a start already waiting, the next run follows the answer directly and the end
			// state may be gone before it can be read, so it is checked only in the other pass.
			if (!startBeforeTheAnswer) {
				EXPECT_EQ(state(), c.end);
				EXPECT_FALSE(Peer::snapshot(*publisher).holdsRoom);
				const std::vector<CallKind> after = controlCalls();
				// The record only grows within a pass, so the entries past the old size are the
				// new ones.
				const std::vector<CallKind> added(
				    after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
				// A room joined, or maybe joined, is left and let go.
				const std::vector<CallKind> leaving = {CallKind::kRoomLeave,
								       CallKind::kRoomSetObserver};
				EXPECT_EQ(added, c.step == Step::kJoin ? leaving : std::vector<CallKind>{})
				    << "no step after the answered one";
				EXPECT_TRUE(heard.results().empty());
				ASSERT_TRUE(startRun("9", "live9"));
				settle();
			}
			// Either way the next run publishes, and is the only one heard of.
			EXPECT_EQ(state(), PublisherState_Join_Room_Success);
			EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kLogin).back().userId, "live9_9");
			// A stopped run may have created a room of its own. In the "joined" case there are two
			// rooms, and the last one belongs to the next run.
			EXPECT_EQ(heard.results(), (std::vector<Heard>{{"result", PublishResult_Publishing,
									qxrtc_loopback::roomIds().back(), ""}}));
			// One call in total shows that a join answered after the stop did not go on to
			// publish.
			EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kRoomStartPublishing).size(), 1u);
			publisher.reset();
			ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
			// References held by the publisher count as open until it is destroyed and the library
			// has gone idle, so the balance can be checked only now.
			expectReferencesBalanced();
			EXPECT_TRUE(roomsLeftWrongly().empty()) << ::testing::PrintToString(roomsLeftWrongly());
		}
	}
}

TEST_F(PublisherTest, FramesReachTheStreamFromTheJoinStepOn)
{
	makePublisher();
	// 1024 samples for each of 2 channels at 2 bytes a sample make 4096 bytes.
	std::vector<uint8_t> samples(4096);
	const RtcAudioFrame audio{qxrtc::kAudioFormatS16Interleaved, 1024, 2, 2, 48000, {}, samples.data(), 1000};
	publisher->pushAudioFrame(&audio); // before any stream: dropped
	publisher->pushAudioFrame(nullptr);
	// Accepted and rejected are added up because a dropped frame must not reach the library even
	// to be refused.
	EXPECT_EQ(qxrtc_loopback::totalMediaStats().audio.accepted + qxrtc_loopback::totalMediaStats().audio.rejected,
		  0);

	ASSERT_TRUE(startRun());
	settle();
	publisher->pushAudioFrame(&audio);
	publisher->pushAudioFrame(nullptr); // dropped before the library
	publisher->stop();
	settle();
	publisher->pushAudioFrame(&audio); // after the leave: still the old stream
	const qxrtc_loopback::MediaStats stats = qxrtc_loopback::totalMediaStats();
	// Of the five pushes, the one before the start and the two nulls are dropped. The one during
	// the run and the one after the leave make two.
	EXPECT_EQ(stats.audio.accepted, 2);
	EXPECT_EQ(stats.audio.rejected, 0);
}

TEST_F(PublisherTest, DeletingAJoinedPublisherLeavesOnceThenReleases)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	const std::string roomId = qxrtc_loopback::roomIds().at(0);
	const std::size_t heardBefore = listener.heard().size();
	qxrtc_loopback::Script hold;
	hold.outcome = qxrtc_loopback::Outcome::kHold;
	hold.times = 1;
	qxrtc_loopback::setScript(qxrtc_loopback::Step::kLeave, hold);

	// The destructor waits for the answer to its leave, the room kept until then.
	std::atomic<bool> destroyed{false};
	// This and the room count are plain variables, written by the other thread and read only after
	// its join. The destroyed flag is used by both threads at once and so must be atomic.
	bool returnedBeforeTheAnswer = false;
	int64_t roomsLiveWhileLeaving = -1;
	// The answer has to come from a second thread, since destroying the publisher blocks this one
	// until the leave is answered.
	std::thread answering([&] {
		ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(qxrtc_loopback::Step::kLeave));
		// Time for a destructor that does not wait to return; this one never does.
		returnedBeforeTheAnswer = eventually([&] { return destroyed.load(); }, std::chrono::milliseconds(100));
		roomsLiveWhileLeaving = qxrtc_loopback::countedStats(qxrtc_loopback::ObjectKind::kRoom).live;
		qxrtc_loopback::answerHeld(qxrtc_loopback::Step::kLeave, {});
	});
	publisher.reset();
	destroyed.store(true);
	answering.join();
	EXPECT_FALSE(returnedBeforeTheAnswer);
	EXPECT_EQ(roomsLiveWhileLeaving, 1);

	const auto leaves = qxrtc_loopback::callsOf(CallKind::kRoomLeave);
	ASSERT_EQ(leaves.size(), 1u);
	EXPECT_EQ(leaves[0].roomId, roomId);
	EXPECT_TRUE(leaves[0].stopPublishing);
	// callsOf keeps one kind of call only, so the order of the leave and the withdrawal is looked
	// up in the full record.
	const std::vector<qxrtc_loopback::Call> all = qxrtc_loopback::calls();
	const auto leave = std::find_if(
	    all.begin(), all.end(), [](const qxrtc_loopback::Call &call) { return call.kind == CallKind::kRoomLeave; });
	// The same call is used to set the observer before the join, so only the one with a null
	// observer counts as letting go.
	const auto withdrawn = std::find_if(all.begin(), all.end(), [&](const qxrtc_loopback::Call &call) {
		return call.kind == CallKind::kRoomSetObserver && call.roomId == roomId && !call.roomObserver;
	});
	ASSERT_NE(withdrawn, all.end());
	EXPECT_LT(leave, withdrawn) << "left before it is let go";
	EXPECT_EQ(qxrtc_loopback::roomObserver(roomId), nullptr);
	EXPECT_EQ(listener.heard().size(), heardBefore) << "the leave is not heard of";
	EXPECT_EQ(qxrtc_loopback::countedStats(qxrtc_loopback::ObjectKind::kLocalStream).live, 0);
	EXPECT_EQ(qxrtc_loopback::countedStats(qxrtc_loopback::ObjectKind::kRoom).live, 0);
}

// A start that waits (for a leave, for the answer to a stopped step, for the client's turn)
// is dropped by a stop: nothing of it is carried out when the wait ends.
TEST_F(PublisherTest, AStopDropsTheStartThatWaits)
{
	using qxrtc_loopback::Step;
	struct Case {
		const char *name;
		Step held;
		bool anotherHoldsTheTurn;
	};
	const Case cases[] = {
	    {"for the leave", Step::kLeave, false},
	    {"for the stopped login", Step::kLogin, false},
	    {"for the turn", Step::kLogin, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qxrtc_loopback::reset();
		qxrtc_loopback::Script hold;
		hold.outcome = qxrtc_loopback::Outcome::kHold;
		hold.times = 1;
		qxrtc_loopback::setScript(c.held, hold);
		RecordingListener heard;
		std::unique_ptr<QXRtcPublisher> other;
		if (c.anotherHoldsTheTurn) {
			// Started before the publisher under test exists, so its held login has the client's
			// turn. It has no listener, which keeps its results out of the counts below.
			other = std::make_unique<QXRtcPublisher>(nullptr);
			other->configureMedia(1280, 720, 30, 48000, 2);
			ASSERT_TRUE(other->start("1", "tok", "other", "svc"));
		}
		makePublisher(&heard);
		if (!c.anotherHoldsTheTurn) {
			ASSERT_TRUE(startRun());
			settle();
			publisher->stop(); // the published run's leave, or the stop of the login held
			ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(c.held));
		}
		// One in the leave case, where the first run has published, and zero in the other two.
		const std::size_t resultsBefore = heard.results().size();
		EXPECT_TRUE(startRun("9", "live9"));
		publisher->stop();
		ASSERT_TRUE(qxrtc_loopback::answerHeld(c.held, {}));
		std::vector<QXRtcPublisher *> publishers = {publisher.get()};
		if (other) {
			publishers.push_back(other.get());
		}
		// Both are settled, because it is the other publisher's progress that would hand the turn
		// to a start still waiting.
		settle(publishers);

		for (const qxrtc_loopback::Call &call : qxrtc_loopback::calls()) {
			EXPECT_FALSE(call.kind == CallKind::kLogin && call.userId == "live9_9")
			    << "the dropped start ran";
			// In the first two cases the publisher initialized the client for its earlier run, so
			// finding it as the observer is wrong only when another held the turn. The kind is
			// tested first, as only initialize records are known to carry a client configuration.
			EXPECT_FALSE(call.kind == CallKind::kInitialize && c.anotherHoldsTheTurn &&
				     call.clientConfig->observer == publisher.get())
			    << "the dropped start was given the turn";
		}
		EXPECT_EQ(heard.results().size(), resultsBefore);
		other.reset();
		publisher.reset();
		EXPECT_EQ(heard.heardWhileClosing(), 0);
	}
}

// A frame pushed while a run sets up its stream reaches a stream already set up: each time a
// room's stream has taken media, its tracks and audio format were set before.
TEST_F(PublisherTest, ANewStreamIsSetUpBeforeAFrameReachesIt)
{
	makePublisher();
	std::vector<uint8_t> samples(4096);
	const RtcAudioFrame audio{qxrtc::kAudioFormatS16Interleaved, 1024, 2, 2, 48000, {}, samples.data(), 1};
	std::atomic<bool> done{false};
	std::vector<std::string> unprepared;
	std::thread pushing([&] {
		while (!done.load()) {
			publisher->pushAudioFrame(&audio);
			for (const std::string &roomId : qxrtc_loopback::roomIds()) {
				// The media count is read before the calls. Set-up done before an accepted frame
				// is then sure to be in the later copy, while the opposite order could blame a
				// stream prepared in between.
				if (qxrtc_loopback::mediaStats(roomId).audio.accepted == 0) {
					continue;
				}
				bool tracks = false, format = false;
				for (const qxrtc_loopback::Call &call : qxrtc_loopback::calls()) {
					tracks |= call.kind == CallKind::kStreamEnableTracks && call.roomId == roomId;
					format |= call.kind == CallKind::kStreamSetAudioFormat && call.roomId == roomId;
				}
				if (!tracks || !format) {
					unprepared.push_back(roomId);
				}
			}
		}
	});
	// Each round makes a new stream while frames keep coming, which gives the race twenty chances
	// to show.
	for (int round = 0; round < 20; ++round) {
		ASSERT_TRUE(startRun());
		settle();
		publisher->stop();
		settle();
	}
	done.store(true);
	pushing.join();
	EXPECT_TRUE(unprepared.empty()) << ::testing::PrintToString(unprepared);
	// Without an accepted frame the check above would pass with nothing tested.
	EXPECT_GT(qxrtc_loopback::totalMediaStats().audio.accepted, 0);
}

} // namespace
