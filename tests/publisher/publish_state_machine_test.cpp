// The publish state machine on its own, without a thread: driven event by event against a
// fake of its effects that records every call, timer and report, with time moved by hand.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "publisher/publish_effects.h"
#include "publisher/publish_state_machine.h"
#include "publisher/publisher_state.h"

// The machine's look inside for this program: puts it into a state without its transitions,
// for the two states that a run only passes within one operation.
class QXRtcPublisherTestPeer {
public:
	// Writes the state and nothing else: the held room, the turn and the armed timers stay as the
	// transitions before it left them.
	static void forceState(PublishStateMachine &machine, PublisherState state) { machine.currentState = state; }
};

namespace {

using Calls = std::vector<std::string>;

// A counted object that counts its references; the test holds the first one.
class FakeRoom final : public qxrtc::IRoom {
public:
	explicit FakeRoom(std::string newName) : name(std::move(newName)) {}
	void addRef() override { ++references; }
	// Only counts and never deletes, because the rooms are members of `Rig`. A count above zero at
	// the end is a reference kept too long, one below zero a reference released too often.
	void release() override { --references; }
	void setObserver(qxrtc::IRoomObserver *) override {}
	int32_t join(const qxrtc::JoinList &, const qxrtc::JoinList &) override { return 0; }
	int32_t leave(bool) override { return 0; }
	int32_t startPublishing() override { return 0; }
	int32_t setVideoProfile(int32_t, int32_t, int32_t) override { return 0; }
	const std::string &roomId() const override { return name; }

	qxrtc::CountedRef<qxrtc::IRoom> ref() { return qxrtc::CountedRef<qxrtc::IRoom>(this); }

	const std::string name;
	int references = 0;
};

class FakeStream final : public qxrtc::ILocalStream {
public:
	void addRef() override { ++references; }
	void release() override { --references; }
	void enableTracks(bool, bool) override {}
	void pushVideoFrame(const RtcVideoFrame *) override {}
	void setAudioFormat(bool, int32_t, int32_t) override {}
	void pushAudioFrame(const RtcAudioFrame *) override {}

	// Starts at zero like a room's count, so a balanced test ends at zero too.
	int references = 0;
};

// Gives the words used in the expected call lists, such as "arm turn-wait 100". Only a value
// outside the four enumerators reaches the "?".
std::string timerName(PublishTimer timer)
{
	switch (timer) {
	case PublishTimer::kStep:
		return "step";
	case PublishTimer::kTurnWait:
		return "turn-wait";
	case PublishTimer::kLateAnswer:
		return "late-answer";
	case PublishTimer::kRestoration:
		return "restoration";
	}
	return "?";
}

// Records what the machine does, in the order it does it: `calls` (library, turn, stream,
// timers), `reports` (the listener's) and `logs`. The queries (a room's id, the library's
// reasons, whether the turn is held) are answered, not recorded.
class FakeEffects final : public PublishEffects {
public:
	bool hasClient() const override { return clientExists; }
	int32_t initializeClient() override
	{
		// The call is recorded even when the answer is an error, so a refused configuration still
		// shows "initialize" in the list.
		calls.push_back("initialize");
		return initializeResult;
	}
	void logIn(const std::string &userId, const std::string &token) override
	{
		calls.push_back("login " + userId + " " + token);
	}
	void createRoom(const qxrtc::RoomConfig &config) override
	{
		calls.push_back("create-room " + config.roomName + " " + config.serviceAddress);
	}
	qxrtc::CountedRef<qxrtc::ILocalStream> createLocalStream() override
	{
		calls.push_back("create-stream");
		// With `streamAvailable` false the machine gets a null reference, which later shows up as
		// "hand-over none".
		return streamAvailable ? qxrtc::CountedRef<qxrtc::ILocalStream>(&stream) : nullptr;
	}
	// Shares `libraryReason` with `joinFailure`; while it is empty, the machine has to word a
	// refusal without a code.
	std::optional<LibraryFailure> loginFailure() override { return libraryReason; }

	void observeRoom(qxrtc::IRoom &room) override { calls.push_back("observe " + room.roomId()); }
	void letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &room) override
	{
		// The name is read before the reset. `room` is the caller's own reference, so resetting it
		// here empties the caller's holder as well.
		calls.push_back("let-go " + (room ? room->roomId() : std::string("none")));
		room.reset();
	}
	void joinRoom(qxrtc::IRoom &room) override { calls.push_back("join " + room.roomId()); }
	void leaveRoom(qxrtc::IRoom &room) override { calls.push_back("leave " + room.roomId()); }
	void startPublishing(qxrtc::IRoom &room, const PublishMedia &media) override
	{
		// Width, height and frame rate go into the record, as in "publish room-1 1280x720@30"; the
		// audio rate and channels do not, so these tests do not check them here.
		calls.push_back("publish " + room.roomId() + " " + std::to_string(media.width) + "x" +
				std::to_string(media.height) + "@" + std::to_string(media.fps));
	}
	std::string roomIdOf(qxrtc::IRoom &room) override { return room.roomId(); }
	std::optional<LibraryFailure> joinFailure(qxrtc::IRoom &) override { return libraryReason; }

	void handOverStream(qxrtc::CountedRef<qxrtc::ILocalStream> handed, const PublishMedia &) override
	{
		// Whether there is a stream is noted before the move, which takes the reference out of
		// `handed`. The stream is then kept, so its count stays up until `handedStream` is reset.
		calls.push_back(handed ? "hand-over stream" : "hand-over none");
		handedStream = std::move(handed);
	}

	bool requestTurn() override
	{
		// Answers at once: the turn is either granted here or not held at all. A turn that comes
		// later is played by `deliver` with `kTurnGranted`.
		calls.push_back("request-turn");
		holding = turnFree;
		return turnFree;
	}
	bool holdsTurn() override { return holding; }
	void releaseTurn() override
	{
		// Recorded whether or not the turn was held. Giving up a place in the line is the same
		// call, which is why "a stop leaves the line" expects "release-turn" for a turn that never
		// came.
		calls.push_back("release-turn");
		holding = false;
	}

	void armTimer(PublishTimer timer, int ms) override
	{
		// No clock runs here. A timer fires only when a test delivers its event, so the expected
		// lists show which timers are armed or disarmed, and for how long.
		calls.push_back("arm " + timerName(timer) + " " + std::to_string(ms));
	}
	void disarmTimer(PublishTimer timer) override { calls.push_back("disarm " + timerName(timer)); }

	void reportRoomCreated(const std::string &roomId) override { reports.push_back("room-created " + roomId); }
	void reportResult(int32_t code, const std::string &roomId, const std::string &detail) override
	{
		reports.push_back("result " + std::to_string(code) + " [" + roomId + "] " + detail);
	}
	void reportConnectionInterrupted(const std::string &roomId) override
	{
		reports.push_back("interrupted " + roomId);
	}
	void reportConnectionRestored(const std::string &roomId) override { reports.push_back("restored " + roomId); }

	void log(int32_t level, const std::string &text) override
	{
		// Lines are kept as "<level> <text>", and dropped while there is no client.
		if (clientExists) {
			logs.push_back(std::to_string(level) + " " + text);
		}
	}

	// Forgets the records only. The turn, the handed stream and the configured answers stay, so a
	// test can clear what its setup did and go on from the same situation.
	void clear()
	{
		calls.clear();
		reports.clear();
		logs.clear();
	}

	// The defaults describe a client with which everything works: configuration accepted, stream
	// available, turn free and no reason given for failures. A test changes only what it is about.
	bool clientExists = true;
	int32_t initializeResult = 0;
	bool streamAvailable = true;
	bool turnFree = true;
	bool holding = false;
	std::optional<LibraryFailure> libraryReason;
	FakeStream stream;
	// Declared after `stream` and so destroyed before it; a reference still held here is released
	// into a stream that is still alive.
	qxrtc::CountedRef<qxrtc::ILocalStream> handedStream;

	Calls calls;
	Calls reports;
	Calls logs;
};

// Every event that reaches the machine from outside.
enum class Event {
	// The order of the enumerators matters twice: `eventName` uses the value as an index, and
	// `refusalIsLogged` takes everything up to `kLeaveRoomSuccess` as logged. A new event has to
	// go into the right part, and into the name table at the same position.
	kStart,
	kStop,
	kLoginSuccess,
	kLoginFailed,
	kCreateRoomSuccess,
	kCreateRoomFailed,
	kJoinRoomSuccess,
	kJoinRoomFailed,
	kLeaveRoomSuccess,
	kConnectionInterrupted,
	kConnectionRestored,
	kTurnGranted,
	kStepTimer,
	kTurnWaitTimer,
	kLateAnswerTimer,
	kRestorationTimer,
	// Not an event of the table: the publisher's last word to the machine.
	kClose,
};
// The events crossed with every state by `EveryEventInEveryState`. `kClose` is left out because it
// is checked on its own, in the closing scenarios.
constexpr Event kEvents[] = {
    Event::kStart,
    Event::kStop,
    Event::kLoginSuccess,
    Event::kLoginFailed,
    Event::kCreateRoomSuccess,
    Event::kCreateRoomFailed,
    Event::kJoinRoomSuccess,
    Event::kJoinRoomFailed,
    Event::kLeaveRoomSuccess,
    Event::kConnectionInterrupted,
    Event::kConnectionRestored,
    Event::kTurnGranted,
    Event::kStepTimer,
    Event::kTurnWaitTimer,
    Event::kLateAnswerTimer,
    Event::kRestorationTimer,
};

const char *eventName(Event event)
{
	// Indexed by the enumerator's value, so the order must match `Event`: `kLoginSuccess` is 2 and
	// finds "login-success". A name missing in the middle would shift all those after it.
	static constexpr const char *names[] = {
	    "start",
	    "stop",
	    "login-success",
	    "login-failed",
	    "create-room-success",
	    "create-room-failed",
	    "join-success",
	    "join-failed",
	    "leave-success",
	    "interrupted",
	    "restored",
	    "turn-granted",
	    "step-timer",
	    "turn-wait-timer",
	    "late-answer-timer",
	    "restoration-timer",
	    "close",
	};
	return names[static_cast<int>(event)];
}

// The library's answers and the host's operations that a state refuses say so in the log;
// the rest (connection news, the turn, timers) are ignored without a word.
bool refusalIsLogged(Event event)
{
	// Relies on declaration order: `kLeaveRoomSuccess` is 8 and is logged,
	// `kConnectionInterrupted` is 9 and is not.
	return event <= Event::kLeaveRoomSuccess;
}

// The expected texts spell this number out, as in "arm step 100" and "within 100 ms", so changing
// it means changing them too.
constexpr int kStepMs = 100;
// The leading 2 is the log level as `FakeEffects::log` writes it; the name of the state follows
// the colon.
const std::string kWrongState = "2 current publish state is wrong state is:";

// One machine, its effects and the rooms it is handed; the machine goes first.
struct Rig {
	FakeRoom firstRoom{"room-1"};
	// `reach` hands over the first room, `deliver` the second. The id in a call or report thus
	// tells whether the room came from the setup or from the event under test.
	FakeRoom secondRoom{"room-2"};
	FakeEffects effects;
	// Holds references to the members above. Members are destroyed in reverse order, so a room the
	// machine still holds at its end is released while that room exists.
	PublishStateMachine machine{effects, kStepMs};
};

class PublishStateMachineTest : public ::testing::Test {
protected:
	using Peer = QXRtcPublisherTestPeer;

	// Checks the last machine of a test; those before it were checked by `renew`.
	void TearDown() override { expectEverythingGivenBack(); }

	// Every reference the machine took on a room or a stream is given back once it lets go
	// of what it holds.
	void expectEverythingGivenBack()
	{
		// Both holders are emptied before the counts are read: the stream the effects were handed,
		// then the room the machine still has. Without this, a run that ended in a joined room
		// would look like a leak.
		rig->effects.handedStream.reset();
		rig->machine.takeRoom().reset();
		EXPECT_EQ(rig->firstRoom.references, 0);
		EXPECT_EQ(rig->secondRoom.references, 0);
		EXPECT_EQ(rig->effects.stream.references, 0);
	}

	// A new machine, after the checks on the one before.
	void renew()
	{
		// The counts live in the old rig, so they have to be read before it is replaced. `awaited`
		// belongs to the fixture and is not reset here.
		expectEverythingGivenBack();
		rig = std::make_unique<Rig>();
	}

	bool start(const std::string &loginPin = "1234")
	{
		// The values are short, distinct words, so each can be recognised in a record: live id and
		// pin join into the user id in "login live7_1234 tok", and "addr" ends the "create-room"
		// line. An empty pin makes the machine use "shared".
		PublishStateMachine::Start run;
		run.media = {1280, 720, 30, 48000, 2};
		run.loginPin = loginPin;
		run.clientToken = "tok";
		run.liveId = "live7";
		run.serviceAddress = "addr";
		run.defaultLoginPin = "shared";
		run.stepTimeoutMs = kStepMs;
		return rig->machine.start(run);
	}

	void deliver(Event event)
	{
		PublishStateMachine &machine = rig->machine;
		switch (event) {
		case Event::kStart:
			// The returned flag is dropped here; a start that is refused or has to wait is judged
			// by the state and the records instead. Tests of the flag call `start` themselves.
			start();
			break;
		case Event::kStop:
			machine.stop();
			break;
		case Event::kLoginSuccess:
			machine.onLoginSuccess();
			break;
		case Event::kLoginFailed:
			machine.onLoginFailed();
			break;
		case Event::kCreateRoomSuccess:
			// Always the second room, while `reach` uses the first.
			machine.onCreateRoomSuccess(rig->secondRoom.ref());
			break;
		case Event::kCreateRoomFailed:
			// The code and text come back in the report as "(code 7: busy)".
			machine.onCreateRoomFailed(7, "busy");
			break;
		case Event::kJoinRoomSuccess:
			machine.onJoinRoomSuccess();
			break;
		case Event::kJoinRoomFailed:
			machine.onJoinRoomFailed();
			break;
		case Event::kLeaveRoomSuccess:
			machine.onLeaveRoomSuccess();
			break;
		case Event::kConnectionInterrupted:
			machine.onConnectionInterrupted();
			break;
		case Event::kConnectionRestored:
			machine.onConnectionRestored();
			break;
		case Event::kTurnGranted:
			// The turn has to be marked as held before the machine hears of it, so that
			// `holdsTurn` already answers true while the machine handles the news.
			rig->effects.holding = true;
			machine.onTurnGranted();
			break;
		case Event::kStepTimer:
			machine.onTimer(PublishTimer::kStep);
			break;
		case Event::kTurnWaitTimer:
			machine.onTimer(PublishTimer::kTurnWait);
			break;
		case Event::kLateAnswerTimer:
			machine.onTimer(PublishTimer::kLateAnswer);
			break;
		case Event::kRestorationTimer:
			machine.onTimer(PublishTimer::kRestoration);
			break;
		case Event::kClose:
			// Kept so that `run` can compare it after the event; the other events leave `awaited`
			// alone.
			awaited = machine.close();
			break;
		}
	}

	// Brings the machine into `target` the way a run gets there, with the first room; the two
	// states that a run passes within one operation are set by hand: Login_Success from
	// Login_Process, Creat_Room_Success from Join_Room_Process. What it took to get there is
	// forgotten.
	void reach(PublisherState target)
	{
		// Stays empty for the initial state. With the turn taken, a path that begins with a start
		// would stop at the wait and fail the check below, so scenarios without a free turn set
		// out from `PublisherState_Init`.
		std::vector<Event> path;
		switch (target) {
		case PublisherState_Init:
			break;
		case PublisherState_Login_Process:
		case PublisherState_Login_Success:
			path = {Event::kStart};
			break;
		case PublisherState_Login_Failed:
			path = {Event::kStart, Event::kLoginFailed};
			break;
		case PublisherState_Creat_Room_Process:
			path = {Event::kStart, Event::kLoginSuccess};
			break;
		case PublisherState_Creat_Room_Failed:
			path = {Event::kStart, Event::kLoginSuccess, Event::kCreateRoomFailed};
			break;
		// A created room leads straight on to the join within one operation, so both states share
		// this path and the earlier one is forced afterwards.
		case PublisherState_Creat_Room_Success:
		case PublisherState_Join_Room_Process:
			path = {Event::kStart, Event::kLoginSuccess, Event::kCreateRoomSuccess};
			break;
		case PublisherState_Join_Room_Success:
			path = {Event::kStart, Event::kLoginSuccess, Event::kCreateRoomSuccess,
				Event::kJoinRoomSuccess};
			break;
		case PublisherState_Join_Room_Failed:
			path = {Event::kStart, Event::kLoginSuccess, Event::kCreateRoomSuccess, Event::kJoinRoomFailed};
			break;
		case PublisherState_Leave_Room_Process:
			path = {Event::kStart, Event::kLoginSuccess, Event::kCreateRoomSuccess, Event::kJoinRoomSuccess,
				Event::kStop};
			break;
		case PublisherState_Leave_Room_Success:
			path = {Event::kStart,           Event::kLoginSuccess, Event::kCreateRoomSuccess,
				Event::kJoinRoomSuccess, Event::kStop,         Event::kLeaveRoomSuccess};
			break;
		}
		for (Event event : path) {
			if (event == Event::kCreateRoomSuccess) {
				// Bypasses `deliver`, which would hand over the second room; the setup has to
				// leave the machine holding "room-1".
				rig->machine.onCreateRoomSuccess(rig->firstRoom.ref());
			} else {
				deliver(event);
			}
		}
		if (target == PublisherState_Login_Success || target == PublisherState_Creat_Room_Success) {
			Peer::forceState(rig->machine, target);
		}
		// A failed assertion leaves this function only, not the test that called it; it also needs
		// the function to return void.
		ASSERT_EQ(rig->machine.state(), target);
		// Removes the setup's calls, reports and log lines, so a test's expected lists hold only
		// what comes after.
		rig->effects.clear();
	}

	// The first rig is made with the fixture, so a test that needs a single machine can begin
	// without `renew`.
	std::unique_ptr<Rig> rig = std::make_unique<Rig>();
	// What the last `close` returned; empty until a `kClose` has been delivered.
	std::optional<PublishStateMachine::Awaited> awaited;
};

// What an event that a state accepts does: the state after it, the calls, the reports.
struct Accepted {
	PublisherState state;
	Event event;
	PublisherState after;
	Calls calls;
	Calls reports;
};

// The order is part of the check: the turn is taken before the client is touched, and the step
// timer is armed once the login has been sent.
const std::string kNewRun[] = {"request-turn", "initialize", "login live7_1234 tok", "arm step 100"};
// Defined before `kAccepted`, which copies it. Objects in one source file are initialised in the
// order of their definitions, so moving this below the table would fill the rows with an empty
// list.
const Calls kNewRunCalls(std::begin(kNewRun), std::end(kNewRun));

// A pair without a row counts as refused, which covers every event in the two forced states. A
// refused login or room gives the turn back at once, while a timed out one keeps it and arms the
// late-answer timer. The join needs neither, because the turn was released once the room existed.
// Rows with no calls and an unchanged state, such as a stop during the login, differ from a
// refusal only in that no wrong-state line is logged.
const std::vector<Accepted> kAccepted = {
    {PublisherState_Init, Event::kStart, PublisherState_Login_Process, kNewRunCalls, {}},

    {PublisherState_Login_Process, Event::kStop, PublisherState_Login_Process, {}, {}},
    {PublisherState_Login_Process,
     Event::kLoginSuccess,
     PublisherState_Creat_Room_Process,
     {"disarm step", "create-room live7_1234 addr", "arm step 100"},
     {}},
    {PublisherState_Login_Process,
     Event::kLoginFailed,
     PublisherState_Login_Failed,
     {"disarm step", "release-turn"},
     {"result 1 [] the service refused the login"}},
    {PublisherState_Login_Process,
     Event::kStepTimer,
     PublisherState_Login_Failed,
     {"arm late-answer 100"},
     {"result 1 [] no answer to the login within 100 ms"}},

    {PublisherState_Login_Failed, Event::kStart, PublisherState_Login_Process, kNewRunCalls, {}},

    {PublisherState_Creat_Room_Process, Event::kStop, PublisherState_Creat_Room_Process, {}, {}},
    {PublisherState_Creat_Room_Process,
     Event::kCreateRoomSuccess,
     PublisherState_Join_Room_Process,
     {"disarm step", "observe room-2", "create-stream", "release-turn", "hand-over stream", "join room-2",
      "arm step 100"},
     {"room-created room-2"}},
    {PublisherState_Creat_Room_Process,
     Event::kCreateRoomFailed,
     PublisherState_Creat_Room_Failed,
     {"disarm step", "release-turn"},
     {"result 2 [] the service refused the room (code 7: busy)"}},
    {PublisherState_Creat_Room_Process,
     Event::kStepTimer,
     PublisherState_Creat_Room_Failed,
     {"arm late-answer 100"},
     {"result 2 [] no answer to the room creation within 100 ms"}},

    {PublisherState_Creat_Room_Failed, Event::kStart, PublisherState_Login_Process, kNewRunCalls, {}},

    {PublisherState_Join_Room_Process, Event::kStop, PublisherState_Join_Room_Process, {}, {}},
    {PublisherState_Join_Room_Process,
     Event::kJoinRoomSuccess,
     PublisherState_Join_Room_Success,
     {"disarm step", "publish room-1 1280x720@30"},
     {"result 0 [room-1] "}},
    {PublisherState_Join_Room_Process,
     Event::kJoinRoomFailed,
     PublisherState_Join_Room_Failed,
     {"disarm step"},
     {"result 3 [room-1] the room refused the join"}},
    {PublisherState_Join_Room_Process,
     Event::kStepTimer,
     PublisherState_Join_Room_Failed,
     {},
     {"result 3 [room-1] no answer to the join within 100 ms"}},

    {PublisherState_Join_Room_Success,
     Event::kStop,
     PublisherState_Leave_Room_Process,
     {"leave room-1", "arm step 100"},
     {}},
    {PublisherState_Join_Room_Success,
     Event::kConnectionInterrupted,
     PublisherState_Join_Room_Success,
     {"arm restoration 100"},
     {"interrupted room-1"}},

    {PublisherState_Join_Room_Failed,
     Event::kStart,
     PublisherState_Leave_Room_Process,
     {"leave room-1", "arm step 100"},
     {}},
    {PublisherState_Join_Room_Failed,
     Event::kStop,
     PublisherState_Leave_Room_Process,
     {"leave room-1", "arm step 100"},
     {}},

    {PublisherState_Leave_Room_Process, Event::kStart, PublisherState_Leave_Room_Process, {}, {}},
    {PublisherState_Leave_Room_Process,
     Event::kLeaveRoomSuccess,
     PublisherState_Leave_Room_Success,
     {"disarm step", "let-go room-1"},
     {}},
    {PublisherState_Leave_Room_Process, Event::kStepTimer, PublisherState_Leave_Room_Success, {"let-go room-1"}, {}},

    {PublisherState_Leave_Room_Success, Event::kStart, PublisherState_Login_Process, kNewRunCalls, {}},
};

TEST_F(PublishStateMachineTest, EveryEventInEveryState)
{
	// Steps through the states by number, so the loop needs them numbered without gaps from the
	// initial one to the last, and each needs a path in `reach`.
	for (int32_t from = PublisherState_Init; from <= PublisherState_Leave_Room_Success; ++from) {
		for (Event event : kEvents) {
			SCOPED_TRACE(stateName(from) + " + " + eventName(event));
			// A fresh machine for each pair, so that neither a waiting start nor a pending stop
			// from the previous pair can change the result.
			renew();
			reach(static_cast<PublisherState>(from));
			deliver(event);
			const FakeEffects &effects = rig->effects;
			// Looks for the row with both this state and this event; finding none means that the
			// event must be refused.
			const auto accepted =
			    std::find_if(kAccepted.begin(), kAccepted.end(),
					 [&](const Accepted &row) { return row.state == from && row.event == event; });
			if (accepted != kAccepted.end()) {
				EXPECT_EQ(rig->machine.state(), accepted->after);
				EXPECT_EQ(effects.calls, accepted->calls);
				EXPECT_EQ(effects.reports, accepted->reports);
				for (const std::string &line : effects.logs) {
					// `rfind` with position 0 can only match at the start of the line, so a result
					// of 0 means that the line begins with the refusal text. For accepted events
					// that change nothing else, this is the check that tells them from refused
					// ones.
					EXPECT_NE(line.rfind(kWrongState, 0), 0u) << line;
				}
				continue;
			}
			// A refused event must leave no trace except, for some events, its log line: same
			// state, no call to the library, no timer and no report.
			EXPECT_EQ(rig->machine.state(), from) << "refused";
			EXPECT_EQ(effects.calls, Calls{});
			EXPECT_EQ(effects.reports, Calls{});
			if (refusalIsLogged(event)) {
				ASSERT_FALSE(effects.logs.empty());
				// Only the last line is compared, so an event may write other lines before its
				// refusal. For the initial state it must end in that state's name right after the
				// colon.
				EXPECT_EQ(effects.logs.back(), kWrongState + stateName(from));
			} else {
				// Late timers, turn grants and connection news can arrive in the ordinary course
				// of things, so here even a single line is a failure.
				EXPECT_EQ(effects.logs, Calls{});
			}
		}
	}
}

// A run's way through the waits: what `event` does after `before` from `from`.
struct Scenario {
	const char *name;
	PublisherState from;
	// Delivered after `from` has been reached. Their calls and reports are forgotten too, so the
	// lists below describe `event` alone.
	std::vector<Event> before;
	Event event;
	PublisherState after;
	Calls calls;
	Calls reports;
	// A line the event writes, if one is checked.
	std::string logged = {};
	// Whether the client's turn is free at the start, and what `initialize` answers.
	bool turnFree = true;
	// Takes effect only after `from` has been reached, so that the setup's own logins still
	// succeed.
	int32_t initializeResult = 0;
	// Empty means that what `close` returned is not checked.
	std::optional<PublishStateMachine::Awaited> awaited = std::nullopt;
};

Calls concat(Calls first, const Calls &second)
{
	// `first` is a copy, so extending it leaves the caller's list as it was; the shared
	// `kNewRunCalls` is passed as the second list and only read.
	first.insert(first.end(), second.begin(), second.end());
	return first;
}

class PublishScenarioTest : public PublishStateMachineTest {
protected:
	void run(const std::vector<Scenario> &scenarios)
	{
		for (const Scenario &scenario : scenarios) {
			SCOPED_TRACE(scenario.name);
			renew();
			// `renew` does not touch this, so without the reset the result of an earlier
			// scenario's close could satisfy a later one.
			awaited.reset();
			// Set before `reach`, because a start on the way there would already ask for the turn.
			// `initializeResult` comes after it for the opposite reason: a refusal must hit only
			// the events under test.
			rig->effects.turnFree = scenario.turnFree;
			reach(scenario.from);
			rig->effects.initializeResult = scenario.initializeResult;
			for (Event event : scenario.before) {
				deliver(event);
			}
			// A second clear, after the one in `reach`: it drops what the `before` events did,
			// while the timers and waits they began stay in force in the machine.
			rig->effects.clear();
			deliver(scenario.event);
			EXPECT_EQ(rig->machine.state(), scenario.after);
			EXPECT_EQ(rig->effects.calls, scenario.calls);
			EXPECT_EQ(rig->effects.reports, scenario.reports);
			if (!scenario.logged.empty()) {
				// Searches all the lines, since the event may write others around the one that
				// matters.
				EXPECT_NE(
				    std::find(rig->effects.logs.begin(), rig->effects.logs.end(), scenario.logged),
				    rig->effects.logs.end())
				    << "no line \"" << scenario.logged << "\"";
			}
			if (scenario.awaited) {
				// Compares two optionals, so a scenario that expects an answer also fails when no
				// close was delivered.
				EXPECT_EQ(awaited, scenario.awaited);
			}
		}
	}
};

// A stop during a step makes no call; it changes what the step's answer leads to. An answered
// login creates no room and goes straight to `PublisherState_Leave_Room_Success`, and a completed
// join is left at once, with neither "publish" nor a result. The reports stay empty even for
// refusals and timeouts, which would otherwise give a result. A start after the stop waits for the
// same answer and then begins a full new run, unless another stop cancels it.
TEST_F(PublishScenarioTest, AStopDuringAStepEndsTheRunAtItsAnswerSilently)
{
	const Calls turnGivenBack = {"disarm step", "release-turn"};
	const Calls leaveAtOnce = {"disarm step", "leave room-1", "arm step 100"};
	run({
	    {"login answered",
	     PublisherState_Login_Process,
	     {Event::kStop},
	     Event::kLoginSuccess,
	     PublisherState_Leave_Room_Success,
	     turnGivenBack,
	     {}},
	    {"login refused",
	     PublisherState_Login_Process,
	     {Event::kStop},
	     Event::kLoginFailed,
	     PublisherState_Login_Failed,
	     turnGivenBack,
	     {}},
	    {"login timed out",
	     PublisherState_Login_Process,
	     {Event::kStop},
	     Event::kStepTimer,
	     PublisherState_Login_Failed,
	     {"arm late-answer 100"},
	     {}},
	    // The room is released, never observed or joined: the fixture counts its references.
	    {"room created",
	     PublisherState_Creat_Room_Process,
	     {Event::kStop},
	     Event::kCreateRoomSuccess,
	     PublisherState_Leave_Room_Success,
	     turnGivenBack,
	     {}},
	    {"room refused",
	     PublisherState_Creat_Room_Process,
	     {Event::kStop},
	     Event::kCreateRoomFailed,
	     PublisherState_Creat_Room_Failed,
	     turnGivenBack,
	     {}},
	    {"creation timed out",
	     PublisherState_Creat_Room_Process,
	     {Event::kStop},
	     Event::kStepTimer,
	     PublisherState_Creat_Room_Failed,
	     {"arm late-answer 100"},
	     {}},
	    {"joined",
	     PublisherState_Join_Room_Process,
	     {Event::kStop},
	     Event::kJoinRoomSuccess,
	     PublisherState_Leave_Room_Process,
	     leaveAtOnce,
	     {}},
	    {"join refused",
	     PublisherState_Join_Room_Process,
	     {Event::kStop},
	     Event::kJoinRoomFailed,
	     PublisherState_Leave_Room_Process,
	     leaveAtOnce,
	     {}},
	    {"join timed out",
	     PublisherState_Join_Room_Process,
	     {Event::kStop},
	     Event::kStepTimer,
	     PublisherState_Leave_Room_Process,
	     {"leave room-1", "arm step 100"},
	     {}},
	    {"the stop itself",
	     PublisherState_Join_Room_Process,
	     {},
	     Event::kStop,
	     PublisherState_Join_Room_Process,
	     {},
	     {},
	     "1 RtcSdkClient stop in PublisherState_Join_Room_Process, the run ends with its answer"},
	    {"a start after the stop waits for the answer",
	     PublisherState_Login_Process,
	     {Event::kStop, Event::kStart},
	     Event::kLoginSuccess,
	     PublisherState_Login_Process,
	     concat(turnGivenBack, kNewRunCalls),
	     {}},
	    {"a second stop drops the waiting start",
	     PublisherState_Login_Process,
	     {Event::kStop, Event::kStart, Event::kStop},
	     Event::kLoginSuccess,
	     PublisherState_Leave_Room_Success,
	     turnGivenBack,
	     {}},
	    {"a leave not answered counts as left",
	     PublisherState_Leave_Room_Process,
	     {},
	     Event::kStepTimer,
	     PublisherState_Leave_Room_Success,
	     {"let-go room-1"},
	     {},
	     "2 RtcSdkClient leave room not answered within 100 ms, taken as left"},
	});
}

// `onLoginSuccess` carries nothing that says which login it answers, so a new login sent before
// the old answer came could be taken for answered. The start therefore waits: the step timer leads
// to `PublisherState_Login_Failed` with the turn still held, the start makes no call, and the late
// success gives the turn back and only then begins the run. Success and refusal are treated alike,
// since either one ends the wait.
TEST_F(PublishScenarioTest, ATimedOutClientStepKeepsTheTurnForItsLateAnswer)
{
	// The turn goes with the late answer, or with the wait's end; then the start that waited
	// for it begins its run.
	const Calls lateAnswer = concat({"disarm late-answer", "release-turn"}, kNewRunCalls);
	// The same line for a late success and a late refusal; its level is 1, while a late answer
	// that never comes is logged at level 2.
	const std::string dropped = "1 RtcSdkClient late answer after the timeout, dropped";
	run({
	    {"late login",
	     PublisherState_Login_Process,
	     {Event::kStepTimer, Event::kStart},
	     Event::kLoginSuccess,
	     PublisherState_Login_Process,
	     lateAnswer,
	     {},
	     dropped},
	    {"late login refusal",
	     PublisherState_Login_Process,
	     {Event::kStepTimer, Event::kStart},
	     Event::kLoginFailed,
	     PublisherState_Login_Process,
	     lateAnswer,
	     {},
	     dropped},
	    // The late room is released, never observed or joined.
	    {"late room",
	     PublisherState_Creat_Room_Process,
	     {Event::kStepTimer, Event::kStart},
	     Event::kCreateRoomSuccess,
	     PublisherState_Login_Process,
	     lateAnswer,
	     {},
	     dropped},
	    {"late room refusal",
	     PublisherState_Creat_Room_Process,
	     {Event::kStepTimer, Event::kStart},
	     Event::kCreateRoomFailed,
	     PublisherState_Login_Process,
	     lateAnswer,
	     {},
	     dropped},
	    {"no late answer",
	     PublisherState_Login_Process,
	     {Event::kStepTimer, Event::kStart},
	     Event::kLateAnswerTimer,
	     PublisherState_Login_Process,
	     concat({"release-turn"}, kNewRunCalls),
	     {},
	     "2 RtcSdkClient no late answer within 100 ms, taken as lost"},
	    {"the start waits meanwhile",
	     PublisherState_Login_Process,
	     {Event::kStepTimer},
	     Event::kStart,
	     PublisherState_Login_Failed,
	     {},
	     {}},
	    {"a late answer with no start waiting",
	     PublisherState_Creat_Room_Process,
	     {Event::kStepTimer},
	     Event::kCreateRoomFailed,
	     PublisherState_Creat_Room_Failed,
	     {"disarm late-answer", "release-turn"},
	     {},
	     dropped},
	});
}

// While the start waits, the state stays `PublisherState_Init` and only the turn-wait timer is
// armed. A granted turn continues the same start, so its calls begin with "initialize" and hold no
// second "request-turn". A refused configuration is reported here as a result, because the start
// call has returned by then; when the turn is free at once, the start itself returns false and
// nothing is reported.
TEST_F(PublishScenarioTest, AStartWaitsForTheClientsTurnForAStepTimeoutAtMost)
{
	const std::string noTurn = "result 1 [] no turn at the shared client within 100 ms: another output's login "
				   "or room creation held it";
	// The fields are given by position: the empty braces after the reports stand for "no line
	// checked", the false for a turn that is not free, and the 5 in the last row for the answer of
	// `initialize`.
	run({
	    {"the turn is taken",
	     PublisherState_Init,
	     {},
	     Event::kStart,
	     PublisherState_Init,
	     {"request-turn", "arm turn-wait 100"},
	     {},
	     {},
	     false},
	    {"the turn comes",
	     PublisherState_Init,
	     {Event::kStart},
	     Event::kTurnGranted,
	     PublisherState_Login_Process,
	     {"disarm turn-wait", "initialize", "login live7_1234 tok", "arm step 100"},
	     {},
	     {},
	     false},
	    {"the turn does not come",
	     PublisherState_Init,
	     {Event::kStart},
	     Event::kTurnWaitTimer,
	     PublisherState_Login_Failed,
	     {"release-turn"},
	     {noTurn},
	     "2 RtcSdkClient no turn at the shared client "
	     "within 100 ms",
	     false},
	    {"a second start joins the wait",
	     PublisherState_Init,
	     {Event::kStart},
	     Event::kStart,
	     PublisherState_Init,
	     {},
	     {},
	     {},
	     false},
	    {"a stop leaves the line",
	     PublisherState_Init,
	     {Event::kStart},
	     Event::kStop,
	     PublisherState_Init,
	     {"disarm turn-wait", "release-turn"},
	     {},
	     {},
	     false},
	    {"a turn given after the stop is not taken",
	     PublisherState_Init,
	     {Event::kStart, Event::kStop},
	     Event::kTurnGranted,
	     PublisherState_Init,
	     {},
	     {},
	     {},
	     false},
	    {"the turn comes to a client that refuses its configuration",
	     PublisherState_Init,
	     {Event::kStart},
	     Event::kTurnGranted,
	     PublisherState_Login_Failed,
	     {"disarm turn-wait", "initialize", "release-turn"},
	     {"result 1 [] the client library refused its configuration (5)"},
	     "3 RtcSdkClient initialize error :5",
	     false,
	     5},
	});
}

// The wait is measured from the first loss: a second interruption neither arms the timer again nor
// reports again, so repeated losses cannot stretch it. A restoration ends the wait, and the next
// loss gets a full 100 ms of its own. When time runs out the machine is in
// `PublisherState_Join_Room_Failed` but still has its room, so a new start has to leave "room-1"
// before it can log in.
TEST_F(PublishScenarioTest, ALostConnectionWaitsForItsRestorationForAStepTimeout)
{
	const Calls leave = {"leave room-1", "arm step 100"};
	run({
	    {"restored",
	     PublisherState_Join_Room_Success,
	     {Event::kConnectionInterrupted},
	     Event::kConnectionRestored,
	     PublisherState_Join_Room_Success,
	     {"disarm restoration"},
	     {"restored room-1"},
	     "1 RtcSdkClient connection restored in room:room-1"},
	    {"a second loss before the restoration",
	     PublisherState_Join_Room_Success,
	     {Event::kConnectionInterrupted},
	     Event::kConnectionInterrupted,
	     PublisherState_Join_Room_Success,
	     {},
	     {}},
	    {"a loss after a restoration is timed anew",
	     PublisherState_Join_Room_Success,
	     {Event::kConnectionInterrupted, Event::kConnectionRestored},
	     Event::kConnectionInterrupted,
	     PublisherState_Join_Room_Success,
	     {"arm restoration 100"},
	     {"interrupted room-1"}},
	    {"not restored",
	     PublisherState_Join_Room_Success,
	     {Event::kConnectionInterrupted},
	     Event::kRestorationTimer,
	     PublisherState_Join_Room_Failed,
	     {},
	     {"result 4 [room-1] the connection was lost and not restored within 100 ms"},
	     "2 RtcSdkClient connection of room:room-1 not restored within 100 ms"},
	    {"a stop ends the wait silently",
	     PublisherState_Join_Room_Success,
	     {Event::kConnectionInterrupted},
	     Event::kStop,
	     PublisherState_Leave_Room_Process,
	     concat({"disarm restoration"}, leave),
	     {}},
	    {"a start after the loss leaves the room first",
	     PublisherState_Join_Room_Success,
	     {Event::kConnectionInterrupted, Event::kRestorationTimer},
	     Event::kStart,
	     PublisherState_Leave_Room_Process,
	     leave,
	     {}},
	    {"and begins its run once left",
	     PublisherState_Join_Room_Success,
	     {Event::kConnectionInterrupted, Event::kRestorationTimer, Event::kStart},
	     Event::kLeaveRoomSuccess,
	     PublisherState_Login_Process,
	     concat({"disarm step", "let-go room-1"}, kNewRunCalls),
	     {}},
	    {"a loss while joining is the join's to time",
	     PublisherState_Join_Room_Process,
	     {},
	     Event::kConnectionInterrupted,
	     PublisherState_Join_Room_Process,
	     {},
	     {}},
	});
}

// Closing reports nothing and does not change the state; it stops the running timer and returns
// what the caller still has to wait for. A room being joined, already joined or failed to join
// gets a "leave", here without a step timer, since no timeout is to come after it. During a leave
// already under way no second one is sent, but the answer is still `kLeave`.
TEST_F(PublishScenarioTest, ClosingLeavesAJoinedRoomAndSaysWhatToWaitFor)
{
	using Awaited = PublishStateMachine::Awaited;
	// `awaited` is the last field, so the rows have to spell out the true and the 0 before it,
	// which are the defaults of `turnFree` and `initializeResult`.
	run({
	    {"at rest",
	     PublisherState_Init,
	     {},
	     Event::kClose,
	     PublisherState_Init,
	     {},
	     {},
	     {},
	     true,
	     0,
	     Awaited::kNothing},
	    {"logging in",
	     PublisherState_Login_Process,
	     {},
	     Event::kClose,
	     PublisherState_Login_Process,
	     {"disarm step"},
	     {},
	     {},
	     true,
	     0,
	     Awaited::kNothing},
	    {"a login timed out",
	     PublisherState_Login_Process,
	     {Event::kStepTimer},
	     Event::kClose,
	     PublisherState_Login_Failed,
	     {"disarm late-answer"},
	     {},
	     {},
	     true,
	     0,
	     Awaited::kLateAnswer},
	    {"joining",
	     PublisherState_Join_Room_Process,
	     {},
	     Event::kClose,
	     PublisherState_Join_Room_Process,
	     {"disarm step", "leave room-1"},
	     {},
	     {},
	     true,
	     0,
	     Awaited::kLeave},
	    {"joined and lost",
	     PublisherState_Join_Room_Success,
	     {Event::kConnectionInterrupted},
	     Event::kClose,
	     PublisherState_Join_Room_Success,
	     {"disarm restoration", "leave room-1"},
	     {},
	     {},
	     true,
	     0,
	     Awaited::kLeave},
	    {"join failed",
	     PublisherState_Join_Room_Failed,
	     {},
	     Event::kClose,
	     PublisherState_Join_Room_Failed,
	     {"leave room-1"},
	     {},
	     {},
	     true,
	     0,
	     Awaited::kLeave},
	    {"leaving",
	     PublisherState_Leave_Room_Process,
	     {},
	     Event::kClose,
	     PublisherState_Leave_Room_Process,
	     {"disarm step"},
	     {},
	     {},
	     true,
	     0,
	     Awaited::kLeave},
	    {"left",
	     PublisherState_Leave_Room_Success,
	     {},
	     Event::kClose,
	     PublisherState_Leave_Room_Success,
	     {},
	     {},
	     {},
	     true,
	     0,
	     Awaited::kNothing},
	});
}

TEST_F(PublishStateMachineTest, AStartThatCannotBeginSaysSoAndReportsNothing)
{
	// Without a client the start ends before the turn is requested.
	rig->effects.clientExists = false;
	EXPECT_FALSE(start());
	EXPECT_EQ(rig->effects.calls, Calls{});

	renew();
	PublishStateMachine::Start noVideo;
	// A width of zero is enough to refuse the start before the turn is requested. The log line
	// lists the five values in this order: 0 720 30 48000 2.
	noVideo.media = {0, 720, 30, 48000, 2};
	EXPECT_FALSE(rig->machine.start(noVideo));
	EXPECT_EQ(rig->effects.calls, Calls{});
	EXPECT_EQ(rig->effects.logs, Calls{"3 start publish error parameters: 0 720 30 48000 2"});

	renew();
	// The turn is free here, so the client refuses within the start call. The turn must still be
	// given back, or other users of the client would wait for it. The false return is the only
	// answer, and the state remains `PublisherState_Init`.
	rig->effects.initializeResult = 5;
	EXPECT_FALSE(start());
	EXPECT_EQ(rig->effects.calls, (Calls{"request-turn", "initialize", "release-turn"}));
	EXPECT_EQ(rig->effects.reports, Calls{});
	EXPECT_EQ(rig->machine.state(), PublisherState_Init);
}

// The default pin goes into the user id but not into the room name: the login is for
// "live7_shared", the room is plain "live7". With a pin of its own, a run uses "live7_1234" for
// both.
TEST_F(PublishStateMachineTest, ARunWithoutAPinUsesTheDefaultOneAndNamesTheRoomAfterTheLiveId)
{
	ASSERT_TRUE(start(""));
	EXPECT_EQ(rig->machine.userId(), "live7_shared");
	rig->machine.onLoginSuccess();
	// The start records request-turn, initialize, login and arm step at 0 to 3; the login's answer
	// adds disarm step and create-room at 4 and 5. `at` throws when the list is shorter than that.
	EXPECT_EQ(rig->effects.calls.at(2), "login live7_shared tok");
	EXPECT_EQ(rig->effects.calls.at(5), "create-room live7 addr");
}

TEST_F(PublishStateMachineTest, TextsFromTheLibraryAreRedactedAndKeptToOneLine)
{
	reach(PublisherState_Creat_Room_Process);
	// The text contains the service address and the token that `start` gave the run, and a line
	// break. The checks ask only that none of them reach the report, not what stands in their
	// place.
	rig->machine.onCreateRoomFailed(9, "no room at addr for tok\nsecond line");
	// Asserted, not just expected, because the next line indexes the list.
	ASSERT_EQ(rig->effects.reports.size(), 1u);
	const std::string &report = rig->effects.reports[0];
	EXPECT_EQ(report.find("addr"), std::string::npos) << report;
	EXPECT_EQ(report.find("tok"), std::string::npos) << report;
	EXPECT_EQ(report.find('\n'), std::string::npos) << report;

	renew();
	reach(PublisherState_Join_Room_Process);
	// Set once the join is under way, so only the join's refusal picks it up. Without a reason the
	// same report ends after "refused the join".
	rig->effects.libraryReason = LibraryFailure{432, "full"};
	rig->machine.onJoinRoomFailed();
	EXPECT_EQ(rig->effects.reports, Calls{"result 3 [room-1] the room refused the join (code 432: full)"});
}

// The stream is requested only once the room exists, so the listener hears of the room first and
// of the failure second. The turn is given back as usual, but there is no "join" and no step
// timer. The machine keeps the room in `PublisherState_Join_Room_Failed`, from where a start or a
// stop leaves it.
TEST_F(PublishStateMachineTest, WithoutALocalStreamTheJoinFailsBeforeItBegins)
{
	rig->effects.streamAvailable = false;
	reach(PublisherState_Creat_Room_Process);
	rig->machine.onCreateRoomSuccess(rig->secondRoom.ref());
	EXPECT_EQ(rig->machine.state(), PublisherState_Join_Room_Failed);
	EXPECT_EQ(rig->effects.calls,
		  (Calls{"disarm step", "observe room-2", "create-stream", "release-turn", "hand-over none"}));
	EXPECT_EQ(rig->effects.reports,
		  (Calls{"room-created room-2", "result 3 [room-2] the client library gave no local stream"}));
}

} // namespace
