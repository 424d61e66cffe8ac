// The loopback answers like a service: later, on its own thread, as scripted.

#include <atomic>
#include <optional>

#include "loopback_fixture.h"

namespace qxrtc_client_test {
namespace {

using DeliveryTest = LoopbackTest;

// Each answer's thread id is compared with the test's own and with the first answer's, so a
// delivery made inside a call, or from a second thread, fails here. The name list then pins the
// order: the answers come in the order of the four calls.
TEST_F(DeliveryTest, AnswersOnOneLibraryThreadNeverInsideTheCall)
{
	std::atomic<bool> insideCall{false};
	std::atomic<int> heardInsideCall{0};
	observer.onHear = [&] {
		if (insideCall) {
			++heardInsideCall;
		}
	};
	ASSERT_EQ(initialize(), 0);
	insideCall = true;
	client->login("user", "token");
	const qxrtc::RoomConfig c = roomConfig();
	client->createRoom(&c);
	insideCall = false;
	// The login and create answers must both be in before index 1 is read; since answers keep call
	// order, that entry is the create answer and carries the room.
	ASSERT_TRUE(observer.waitFor(2));
	qxrtc::CountedRef<qxrtc::IRoom> room = observer.heard()[1].room;
	ASSERT_TRUE(room);
	// Join and leave answer to the room's own observer, not the client's, so it has to be set
	// before either call or their answers would be dropped and the wait for four would run out.
	room->setObserver(&observer);
	insideCall = true;
	room->join({}, {});
	room->leave(true);
	insideCall = false;
	ASSERT_TRUE(observer.waitFor(4));

	// A notification may only race the flag when it comes from another thread; one heard
	// on the calling thread would have seen it set.
	const std::vector<Heard> heard = observer.heard();
	for (const Heard &h : heard) {
		SCOPED_TRACE(h.name);
		EXPECT_NE(h.thread, std::this_thread::get_id());
		EXPECT_EQ(h.thread, heard.front().thread);
	}
	EXPECT_EQ(observer.names(), (std::vector<std::string>{"loginSuccess", "createRoomSuccess", "joinRoomSuccess",
							      "leaveRoomSuccess"}));
	// Calls made on the test's thread are recorded with an empty thread name, while one made from
	// inside a callback is recorded as "delivery".
	for (const lb::Call &call : lb::calls()) {
		EXPECT_EQ(call.threadName, "");
	}
}

// One row of the outcome table: `script` is put in force for `step` just before the call under
// test. An empty `expected` means that the observer must hear nothing at all.
struct OutcomeCase {
	const char *name;
	lb::Step step;
	lb::Script script;
	std::vector<std::string> expected; // what the observer hears after the step's call
};

TEST_F(DeliveryTest, ScriptedOutcomes)
{
	const lb::Script fail = script(lb::Outcome::kFail, -7, "quota exceeded");
	const OutcomeCase cases[] = {
	    {"login ok", lb::Step::kLogin, {}, {"loginSuccess"}},
	    {"login fail", lb::Step::kLogin, script(lb::Outcome::kFail), {"loginFailed"}},
	    {"login never", lb::Step::kLogin, script(lb::Outcome::kNeverAnswer), {}},
	    {"login delayed", lb::Step::kLogin, script(lb::Outcome::kSucceed, 0, "", 20ms), {"loginSuccess"}},
	    {"create ok", lb::Step::kCreateRoom, {}, {"createRoomSuccess"}},
	    {"create fail", lb::Step::kCreateRoom, fail, {"createRoomFailed"}},
	    {"create without room",
	     lb::Step::kCreateRoom,
	     script(lb::Outcome::kSucceedWithoutRoom),
	     {"createRoomSuccess"}},
	    {"create never", lb::Step::kCreateRoom, script(lb::Outcome::kNeverAnswer), {}},
	    {"join ok", lb::Step::kJoin, {}, {"joinRoomSuccess"}},
	    {"join fail", lb::Step::kJoin, script(lb::Outcome::kFail), {"joinRoomFailed"}},
	    {"join never", lb::Step::kJoin, script(lb::Outcome::kNeverAnswer), {}},
	    {"leave ok", lb::Step::kLeave, {}, {"leaveRoomSuccess"}},
	    {"leave fail never answers", lb::Step::kLeave, script(lb::Outcome::kFail), {}},
	};
	for (const OutcomeCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Each row starts from default scripts and no observers. The join rows depend on this:
		// they follow a row whose create step never answers, yet need a create that succeeds.
		lb::reset();
		RecordingObserver heard;
		const qxrtc::RtcClientConfig cfg = config(&heard);
		ASSERT_EQ(client->initialize(&cfg), 0);
		qxrtc::CountedRef<qxrtc::IRoom> room;
		// Join and leave are methods of a room, so one is created first, while the create step
		// still has its default script. The leave rows run without a join before them.
		if (c.step == lb::Step::kJoin || c.step == lb::Step::kLeave) {
			const qxrtc::RoomConfig rc = roomConfig();
			client->createRoom(&rc);
			ASSERT_TRUE(heard.waitFor(1));
			room = heard.heard()[0].room;
			ASSERT_TRUE(room);
			room->setObserver(&heard);
		}
		// Marks where the step's own answers begin: 1 for join and leave, whose setup already
		// heard createRoomSuccess, and 0 for login and create. The loop below collects names from
		// this index on.
		const size_t before = heard.heard().size();
		lb::setScript(c.step, c.script);
		const qxrtc::RoomConfig rc = roomConfig();
		switch (c.step) {
		case lb::Step::kLogin:
			EXPECT_EQ(client->login("u", "t"), 0);
			break;
		case lb::Step::kCreateRoom:
			EXPECT_EQ(client->createRoom(&rc), 0);
			break;
		case lb::Step::kJoin:
			EXPECT_EQ(room->join({}, {}), 0);
			break;
		case lb::Step::kLeave:
			EXPECT_EQ(room->leave(true), 0);
			break;
		default:
			// A step with no call in this switch ends the test, since otherwise a row expecting
			// silence would pass without having done anything.
			FAIL();
		}
		// Waiting for a count cannot prove silence, so the rows wait for the loopback to have
		// nothing left to deliver. An answer delayed by 20 ms counts as outstanding, which is why
		// the delayed row still finds loginSuccess.
		ASSERT_TRUE(lb::waitUntilIdle());
		std::vector<Heard> after = heard.heard();
		std::vector<std::string> names;
		for (size_t i = before; i < after.size(); ++i) {
			names.push_back(after[i].name);
		}
		EXPECT_EQ(names, c.expected);
		// A create answer is checked for its content too. Only plain success carries a room;
		// success without one arrives as createRoomSuccess with an empty reference. The failing
		// row must pass on -7 and its message, while the success rows keep the zero and empty text
		// that Heard starts with.
		if (c.step == lb::Step::kCreateRoom && !names.empty()) {
			const Heard &last = after.back();
			EXPECT_EQ(bool(last.room), c.script.outcome == lb::Outcome::kSucceed);
			EXPECT_EQ(last.code, c.script.outcome == lb::Outcome::kFail ? -7 : 0);
			EXPECT_EQ(last.message, c.script.outcome == lb::Outcome::kFail ? "quota exceeded" : "");
		}
		// Both references to the room go, the local one and the one kept in the recorded answer.
		// The reset then withdraws `heard` while it still exists, because it is destroyed at the
		// end of this pass and the client outlives it.
		room.reset();
		heard.dropRooms();
		lb::reset();
	}
}

TEST_F(DeliveryTest, ImmediateStepsAndScriptsThatRunOut)
{
	EXPECT_EQ(qxrtc::createQxrtcClient(), client) << "one client per process";
	EXPECT_EQ(lb::callsOf(lb::CallKind::kCreateClient).size(), 2u); // the fixture's and this one

	// Initialize and createLocalStream give their scripted outcome as the return value, with no
	// notification to wait for. A scripted -3 is returned as it is, a failure left at code 0
	// becomes -1, and an empty script restores success.
	lb::setScript(lb::Step::kInitialize, script(lb::Outcome::kFail, -3));
	EXPECT_EQ(initialize(), -3);
	lb::setScript(lb::Step::kInitialize, script(lb::Outcome::kFail));
	EXPECT_EQ(initialize(), -1) << "a failure without a code is still a failure";
	lb::setScript(lb::Step::kInitialize, {});
	EXPECT_EQ(initialize(), 0);

	lb::setScript(lb::Step::kCreateLocalStream, script(lb::Outcome::kFail));
	EXPECT_FALSE(client->createLocalStream());
	lb::setScript(lb::Step::kCreateLocalStream, {});
	EXPECT_TRUE(client->createLocalStream());

	lb::Script once = script(lb::Outcome::kFail);
	// The script applies to one call and then runs out, so of the two logins below the first fails
	// and the second falls back to the default success.
	once.times = 1;
	lb::setScript(lb::Step::kLogin, once);
	client->login("u", "t");
	client->login("u", "t");
	ASSERT_TRUE(observer.waitFor(2));
	EXPECT_EQ(observer.names(), (std::vector<std::string>{"loginFailed", "loginSuccess"}));
}

TEST_F(DeliveryTest, NullConfigurationsAreRefused)
{
	ASSERT_EQ(initialize(), 0); // first, so that even the refusals are logged in the test's directory
	// A null configuration is refused through the return value alone. The wait before the last
	// check gives a stray notification time to arrive, so the empty list really means that none
	// was sent.
	EXPECT_EQ(client->initialize(nullptr), -1);
	EXPECT_EQ(lb::clientObserver(), &observer) << "a refused configuration changes nothing";
	EXPECT_EQ(client->createRoom(nullptr), -1);
	ASSERT_TRUE(lb::waitUntilIdle());
	EXPECT_TRUE(observer.heard().empty());
}

TEST_F(DeliveryTest, HeldStepAnswersWhenTheTestSays)
{
	ASSERT_EQ(initialize(), 0);
	lb::setScript(lb::Step::kLogin, script(lb::Outcome::kHold));
	client->login("u", "t");
	client->login("u", "t");
	// Held calls do not count as outstanding: with two logins held the loopback still reports
	// idle, and nothing has been heard.
	ASSERT_TRUE(lb::waitUntilHeld(lb::Step::kLogin));
	EXPECT_EQ(lb::heldCount(lb::Step::kLogin), 2);
	ASSERT_TRUE(lb::waitUntilIdle());
	EXPECT_TRUE(observer.heard().empty());

	// Each call releases one held answer with the outcome given here, and the return value says
	// whether there was one to release. With two held, the third call returns false.
	EXPECT_TRUE(lb::answerHeld(lb::Step::kLogin, script(lb::Outcome::kFail)));
	EXPECT_TRUE(lb::answerHeld(lb::Step::kLogin, {}));
	EXPECT_FALSE(lb::answerHeld(lb::Step::kLogin, {}));
	ASSERT_TRUE(observer.waitFor(2));
	EXPECT_EQ(observer.names(), (std::vector<std::string>{"loginFailed", "loginSuccess"}));

	// A held join answers to its own room.
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	ASSERT_TRUE(room);
	room->setObserver(&observer);
	lb::setScript(lb::Step::kJoin, script(lb::Outcome::kHold));
	room->join({}, {});
	ASSERT_TRUE(lb::waitUntilHeld(lb::Step::kJoin));
	EXPECT_TRUE(lb::answerHeld(lb::Step::kJoin, script(lb::Outcome::kFail)));
	ASSERT_TRUE(observer.waitFor(4));
	EXPECT_EQ(observer.names().back(), "joinRoomFailed");
}

TEST_F(DeliveryTest, EveryNotificationFiresOnDemand)
{
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	ASSERT_TRUE(room);
	room->setObserver(&observer);
	// The observer must hear these in exactly this order. The loopback does not check that a
	// sequence makes sense, so a leave before any join and a repeated join are both delivered.
	const std::pair<lb::Notification, const char *> cases[] = {
	    {lb::Notification::kLoginSuccess, "loginSuccess"},
	    {lb::Notification::kLoginFailed, "loginFailed"},
	    {lb::Notification::kCreateRoomSuccess, "createRoomSuccess"},
	    {lb::Notification::kRoomInvitation, "roomInvitation"},
	    {lb::Notification::kCreateRoomFailed, "createRoomFailed"},
	    {lb::Notification::kLeaveRoomSuccess, "leaveRoomSuccess"}, // out of order: before the join
	    {lb::Notification::kJoinRoomSuccess, "joinRoomSuccess"},
	    {lb::Notification::kJoinRoomSuccess, "joinRoomSuccess"}, // repeated
	    {lb::Notification::kJoinRoomFailed, "joinRoomFailed"},
	    {lb::Notification::kRemoteStreamAdded, "remoteStreamAdded"},
	    {lb::Notification::kRemoteStreamRemoved, "remoteStreamRemoved"},
	    {lb::Notification::kRemoteStreamUpdated, "remoteStreamUpdated"},
	    {lb::Notification::kParticipantJoined, "participantJoined"},
	    {lb::Notification::kParticipantLeft, "participantLeft"},
	    {lb::Notification::kParticipantUpdated, "participantUpdated"},
	    {lb::Notification::kConnectionInterrupted, "connectionInterrupted"},
	    {lb::Notification::kConnectionRestored, "connectionRestored"},
	};
	const size_t before = observer.heard().size();
	std::vector<std::string> expected;
	for (const auto &[notification, name] : cases) {
		// The room id directs the room notifications to this room's observer. The code -9 is
		// passed along with each, but is kept only by callbacks that take a code.
		lb::fire(notification, {-9, "fired", false, room->roomId()});
		expected.push_back(name);
	}
	// Idle is needed here, not just a count: the observer records a name before the callback's
	// reference argument is released, so counting names could read the live objects too early.
	ASSERT_TRUE(lb::waitUntilIdle());
	std::vector<std::string> names = observer.names();
	names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
	EXPECT_EQ(names, expected);
	// `before` is 1, from creating the room, and createRoomFailed stands at index 4 of the table,
	// so this reads entry 5 of the full list.
	EXPECT_EQ(observer.heard()[before + 4].code, -9);

	// The fresh objects of the ignored notifications were released by their receiver.
	EXPECT_EQ(lb::countedStats(lb::ObjectKind::kRemoteStream).created, 3);
	// The three streams came from the added, removed and updated notifications, one fresh object
	// each. The observer keeps none of them, so none may still be live.
	EXPECT_EQ(lb::countedStats(lb::ObjectKind::kRemoteStream).live, 0);
	EXPECT_EQ(lb::countedStats(lb::ObjectKind::kParticipant).live, 0);
	EXPECT_EQ(lb::droppedNotifications(), 0);
}

TEST_F(DeliveryTest, NotificationsWithoutObserverAreDroppedAndCounted)
{
	lb::fire(lb::Notification::kLoginSuccess);
	lb::fire(lb::Notification::kJoinRoomSuccess); // no room at all
	// Both notifications must be dropped before createRoom() installs the client observer;
	// otherwise the login one could still reach it and the count below would fall short of four.
	ASSERT_TRUE(lb::waitUntilIdle());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	lb::fire(lb::Notification::kJoinRoomSuccess); // a room with no observer
	lb::fire(lb::Notification::kRemoteStreamAdded);
	ASSERT_TRUE(lb::waitUntilIdle());
	EXPECT_EQ(lb::droppedNotifications(), 4);
	// The dropped stream notification made no stream object, so there is nothing that an absent
	// receiver would have had to release.
	EXPECT_EQ(lb::countedStats(lb::ObjectKind::kRemoteStream).created, 0);
}

// Blocks a delivery until opened, and says when one is blocked.
class Gate {
public:
	// `entered_` is set under the lock before waiting, and the wait gives the mutex up so that
	// open() can take it. The gate never closes again: once it is open, later deliveries pass
	// straight through.
	void block()
	{
		std::unique_lock lock(mutex_);
		entered_ = true;
		changed_.notify_all();
		changed_.wait(lock, [&] { return open_; });
	}
	// Shares one condition variable with block(), so each side waits on its own flag and every
	// change notifies all. False after 30 seconds lets the test fail instead of hanging.
	bool waitEntered()
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, 30s, [&] { return entered_; });
	}
	void open()
	{
		std::lock_guard lock(mutex_);
		open_ = true;
		changed_.notify_all();
	}

private:
	std::mutex mutex_;
	std::condition_variable changed_;
	bool entered_ = false;
	bool open_ = false;
};

// Waits until the loopback has recorded `count` calls of `kind`.
bool waitForCalls(lb::CallKind kind, size_t count)
{
	// Polls, because the record of calls is read by copy and offers no count to wait for here.
	// Reaching the deadline returns false, which the callers assert on.
	for (auto guard = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < guard;) {
		if (lb::callsOf(kind).size() >= count) {
			return true;
		}
		std::this_thread::yield();
	}
	return false;
}

TEST_F(DeliveryTest, ReplacingTheClientObserverWaitsForItsDelivery)
{
	RecordingObserver first;
	RecordingObserver second;
	Gate gate;
	std::atomic<bool> firstDone{false};
	// Runs on the delivery thread before the notification is recorded. `firstDone` is set only
	// after the gate opens, so it tells whether the delivery was still blocked at a given moment.
	first.onHear = [&] {
		gate.block();
		firstDone = true;
	};
	const qxrtc::RtcClientConfig one = config(&first);
	ASSERT_EQ(client->initialize(&one), 0);
	lb::fire(lb::Notification::kLoginSuccess);
	ASSERT_TRUE(gate.waitEntered());

	std::atomic<bool> doneWhenReplaced{false};
	// The replacement runs on its own thread because initialize() must block while the first
	// observer is being called. Reading the flag right after it returns shows whether it waited.
	std::thread replacer([&] {
		const qxrtc::RtcClientConfig two = config(&second);
		client->initialize(&two);
		doneWhenReplaced = firstDone.load();
	});
	// The second recorded initialize shows that the replacer is inside the call while the delivery
	// is still blocked. Opening the gate sooner could let the delivery end first, and the test
	// would pass without any waiting.
	ASSERT_TRUE(waitForCalls(lb::CallKind::kInitialize, 2));
	gate.open();
	replacer.join();
	EXPECT_TRUE(doneWhenReplaced);

	lb::fire(lb::Notification::kLoginFailed);
	ASSERT_TRUE(lb::waitUntilIdle());
	EXPECT_EQ(first.names(), std::vector<std::string>{"loginSuccess"});
	EXPECT_EQ(second.names(), std::vector<std::string>{"loginFailed"});
}

TEST_F(DeliveryTest, WithdrawingTheRoomObserverWaitsForItsDelivery)
{
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	ASSERT_TRUE(room);
	RecordingObserver roomObserver;
	Gate gate;
	std::atomic<bool> deliveryDone{false};
	roomObserver.onHear = [&] {
		gate.block();
		deliveryDone = true;
	};
	room->setObserver(&roomObserver);
	room->join({}, {});
	ASSERT_TRUE(gate.waitEntered());

	std::atomic<bool> doneWhenWithdrawn{false};
	// Same scheme as for the client observer: setObserver(nullptr) may return only once the
	// running callback is over, after which the owner can destroy the observer.
	std::thread withdrawer([&] {
		room->setObserver(nullptr);
		doneWhenWithdrawn = deliveryDone.load();
	});
	// The first recorded setter is the one that installed the observer and the second is the
	// withdrawal, so the gate stays shut until the withdrawer has made its call.
	ASSERT_TRUE(waitForCalls(lb::CallKind::kRoomSetObserver, 2));
	gate.open();
	withdrawer.join();
	EXPECT_TRUE(doneWhenWithdrawn);

	// The room has no observer by now, so the answer to this leave is the one dropped notification
	// counted below.
	room->leave(true);
	ASSERT_TRUE(lb::waitUntilIdle());
	EXPECT_EQ(roomObserver.names(), std::vector<std::string>{"joinRoomSuccess"});
	EXPECT_EQ(lb::droppedNotifications(), 1);
}

TEST_F(DeliveryTest, ReplacingAnObserverFromItsOwnDeliveryDoesNotWait)
{
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	ASSERT_TRUE(room);
	RecordingObserver roomObserver;
	// The callback withdraws its own observer on the delivery thread. Waiting for the running
	// delivery there would mean waiting for itself, so the call must return at once.
	roomObserver.onHear = [&] { room->setObserver(nullptr); };
	room->setObserver(&roomObserver);
	room->join({}, {});
	room->leave(true);
	ASSERT_TRUE(lb::waitUntilIdle());
	EXPECT_EQ(roomObserver.names(), std::vector<std::string>{"joinRoomSuccess"});
	const std::vector<lb::Call> setters = lb::callsOf(lb::CallKind::kRoomSetObserver);
	// Two setters, the one below and the one in the callback, show that the callback ran once: the
	// leave answer found no observer.
	ASSERT_EQ(setters.size(), 2u);
	EXPECT_EQ(setters[1].threadName, "delivery");
}

TEST_F(DeliveryTest, CallsAreRecordedWithTheirArguments)
{
	ASSERT_EQ(initialize(), 0);
	client->login("live_pin", "the-token");
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	ASSERT_TRUE(room);
	room->setObserver(&observer);
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
	ASSERT_TRUE(stream);
	stream->enableTracks(true, true);
	stream->setAudioFormat(true, 48000, 2);
	room->join({{"a", "b"}}, {});
	room->startPublishing();
	room->setVideoProfile(1280, 720, 30);
	room->leave(true);
	client->log(2, "a line");
	ASSERT_TRUE(lb::waitUntilIdle());

	// Calls are recorded in the order made. The second kInitialize comes from the createRoom()
	// helper, which initialises again before it creates the room.
	std::vector<lb::Call> calls = lb::calls();
	std::vector<lb::CallKind> kinds;
	for (const lb::Call &call : calls) {
		kinds.push_back(call.kind);
	}
	using K = lb::CallKind;
	EXPECT_EQ(kinds, (std::vector<K>{K::kCreateClient, K::kInitialize, K::kLogin, K::kInitialize, K::kCreateRoom,
					 K::kRoomSetObserver, K::kCreateLocalStream, K::kStreamEnableTracks,
					 K::kStreamSetAudioFormat, K::kRoomJoin, K::kRoomStartPublishing,
					 K::kRoomSetVideoProfile, K::kRoomLeave, K::kLog}));
	// With the first entry gone, the indices below follow the calls of this test: 0 initialize, 1
	// login, 3 create room, 4 set observer, 5 create stream, 8 join, 11 leave and 12 log.
	calls.erase(calls.begin()); // the fixture's createQxrtcClient
	const lb::Call &init = calls[0];
	ASSERT_TRUE(init.clientConfig);
	EXPECT_EQ(init.clientConfig->observer, &observer);
	EXPECT_EQ(init.clientConfig->appId, "demo5");
	EXPECT_EQ(init.clientConfig->serverPort, 2000);
	EXPECT_EQ(init.clientConfig->logFileSizeLimit, int64_t{1} << 30);
	EXPECT_EQ(calls[1].userId, "live_pin");
	EXPECT_EQ(calls[1].token, "the-token");
	ASSERT_TRUE(calls[3].roomConfig);
	EXPECT_EQ(calls[3].roomConfig->roomLabel, "qx-rtc-output-publish");
	EXPECT_EQ(calls[3].roomConfig->roomKind, 1);
	EXPECT_TRUE(calls[3].roomConfig->closingFlags[1]);
	// RecordingObserver has two observer bases, and the cast picks the room one, which is what
	// setObserver() was given.
	EXPECT_EQ(calls[4].roomObserver, static_cast<qxrtc::IRoomObserver *>(&observer));
	// A new local stream is recorded with the id of the room that exists at that time.
	EXPECT_EQ(calls[5].roomId, room->roomId());
	EXPECT_TRUE(calls[6].audio && calls[6].video);
	EXPECT_EQ(calls[7].sampleRate, 48000);
	EXPECT_EQ(calls[7].channels, 2);
	EXPECT_EQ(calls[8].publishOptions, (qxrtc::JoinList{{"a", "b"}}));
	EXPECT_EQ(calls[10].width, 1280);
	EXPECT_EQ(calls[10].fps, 30);
	EXPECT_TRUE(calls[11].stopPublishing);
	EXPECT_EQ(calls[12].level, 2);
	EXPECT_EQ(calls[12].text, "a line");

	// Room ids are the loopback's own, never taken from the service address.
	EXPECT_EQ(lb::roomIds(), std::vector<std::string>{room->roomId()});
	// Searching backwards from position 0 can match only at the very start, so this is a prefix
	// test.
	EXPECT_EQ(room->roomId().rfind("loopback-room-", 0), 0u);
	EXPECT_EQ(lb::roomObserver(room->roomId()), &observer);
	EXPECT_EQ(lb::clientObserver(), &observer);
}

TEST_F(DeliveryTest, ResetWithdrawsObserversAndDiscardsPendingAnswers)
{
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	ASSERT_TRUE(room);
	room->setObserver(&observer);
	const size_t before = observer.heard().size();
	// The minute-long delay keeps the join answer outstanding when the reset comes. Were it not
	// discarded, the wait for idle would have to sit through that minute.
	lb::setScript(lb::Step::kJoin, script(lb::Outcome::kSucceed, 0, "", 60000ms));
	room->join({}, {});
	lb::reset();
	ASSERT_TRUE(lb::waitUntilIdle());
	EXPECT_EQ(observer.heard().size(), before);
	EXPECT_EQ(lb::clientObserver(), nullptr);
	EXPECT_TRUE(lb::calls().empty());
	room->join({}, {}); // an old room still answers, to nobody
	ASSERT_TRUE(lb::waitUntilIdle());
	EXPECT_EQ(observer.heard().size(), before);
	// Only the join made after the reset counts as dropped; the discarded answer does not.
	EXPECT_EQ(lb::droppedNotifications(), 1);
}

} // namespace
} // namespace qxrtc_client_test
