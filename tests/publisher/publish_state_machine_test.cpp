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
	static void forceState(PublishStateMachine &machine, PublisherState state) { machine.currentState = state; }
};

namespace {

using Calls = std::vector<std::string>;

// A counted object that counts its references; the test holds the first one.
class FakeRoom final : public qxrtc::IRoom {
public:
	explicit FakeRoom(std::string newName) : name(std::move(newName)) {}
	void addRef() override { ++references; }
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

	int references = 0;
};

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
		return streamAvailable ? qxrtc::CountedRef<qxrtc::ILocalStream>(&stream) : nullptr;
	}
	std::optional<LibraryFailure> loginFailure() override { return libraryReason; }

	void observeRoom(qxrtc::IRoom &room) override { calls.push_back("observe " + room.roomId()); }
	void letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &room) override
	{
		calls.push_back("let-go " + (room ? room->roomId() : std::string("none")));
		room.reset();
	}
	void joinRoom(qxrtc::IRoom &room) override { calls.push_back("join " + room.roomId()); }
	void leaveRoom(qxrtc::IRoom &room) override { calls.push_back("leave " + room.roomId()); }
	void startPublishing(qxrtc::IRoom &room, const PublishMedia &media) override
	{
		calls.push_back("publish " + room.roomId() + " " + std::to_string(media.width) + "x" +
				std::to_string(media.height) + "@" + std::to_string(media.fps));
	}
	std::string roomIdOf(qxrtc::IRoom &room) override { return room.roomId(); }
	std::optional<LibraryFailure> joinFailure(qxrtc::IRoom &) override { return libraryReason; }

	void handOverStream(qxrtc::CountedRef<qxrtc::ILocalStream> handed, const PublishMedia &) override
	{
		calls.push_back(handed ? "hand-over stream" : "hand-over none");
		handedStream = std::move(handed);
	}

	bool requestTurn() override
	{
		calls.push_back("request-turn");
		holding = turnFree;
		return turnFree;
	}
	bool holdsTurn() override { return holding; }
	void releaseTurn() override
	{
		calls.push_back("release-turn");
		holding = false;
	}

	void armTimer(PublishTimer timer, int ms) override
	{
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
		if (clientExists) {
			logs.push_back(std::to_string(level) + " " + text);
		}
	}

	void clear()
	{
		calls.clear();
		reports.clear();
		logs.clear();
	}

	bool clientExists = true;
	int32_t initializeResult = 0;
	bool streamAvailable = true;
	bool turnFree = true;
	bool holding = false;
	std::optional<LibraryFailure> libraryReason;
	FakeStream stream;
	qxrtc::CountedRef<qxrtc::ILocalStream> handedStream;

	Calls calls;
	Calls reports;
	Calls logs;
};

// Every event that reaches the machine from outside.
enum class Event {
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
};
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
	};
	return names[static_cast<int>(event)];
}

// The library's answers and the host's operations that a state refuses say so in the log;
// the rest (connection news, the turn, timers) are ignored without a word.
bool refusalIsLogged(Event event)
{
	return event <= Event::kLeaveRoomSuccess;
}

constexpr int kStepMs = 100;
const std::string kWrongState = "2 current publish state is wrong state is:";

// One machine, its effects and the rooms it is handed; the machine goes first.
struct Rig {
	FakeRoom firstRoom{"room-1"};
	FakeRoom secondRoom{"room-2"};
	FakeEffects effects;
	PublishStateMachine machine{effects, kStepMs};
};

class PublishStateMachineTest : public ::testing::Test {
protected:
	using Peer = QXRtcPublisherTestPeer;

	void TearDown() override { expectEverythingGivenBack(); }

	// Every reference the machine took on a room or a stream is given back once it lets go
	// of what it holds.
	void expectEverythingGivenBack()
	{
		rig->effects.handedStream.reset();
		rig->machine.takeRoom().reset();
		EXPECT_EQ(rig->firstRoom.references, 0);
		EXPECT_EQ(rig->secondRoom.references, 0);
		EXPECT_EQ(rig->effects.stream.references, 0);
	}

	// A new machine, after the checks on the one before.
	void renew()
	{
		expectEverythingGivenBack();
		rig = std::make_unique<Rig>();
	}

	bool start(const std::string &loginPin = "1234")
	{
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
			machine.onCreateRoomSuccess(rig->secondRoom.ref());
			break;
		case Event::kCreateRoomFailed:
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
		}
	}

	// Brings the machine into `target` the way a run gets there, with the first room; the two
	// states that a run passes within one operation are set by hand: Login_Success from
	// Login_Process, Creat_Room_Success from Join_Room_Process. What it took to get there is
	// forgotten.
	void reach(PublisherState target)
	{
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
				rig->machine.onCreateRoomSuccess(rig->firstRoom.ref());
			} else {
				deliver(event);
			}
		}
		if (target == PublisherState_Login_Success || target == PublisherState_Creat_Room_Success) {
			Peer::forceState(rig->machine, target);
		}
		ASSERT_EQ(rig->machine.state(), target);
		rig->effects.clear();
	}

	std::unique_ptr<Rig> rig = std::make_unique<Rig>();
};

// What an event that a state accepts does: the state after it, the calls, the reports.
struct Accepted {
	PublisherState state;
	Event event;
	PublisherState after;
	Calls calls;
	Calls reports;
};

const std::string kNewRun[] = {"request-turn", "initialize", "login live7_1234 tok", "arm step 100"};
const Calls kNewRunCalls(std::begin(kNewRun), std::end(kNewRun));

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
	for (int32_t from = PublisherState_Init; from <= PublisherState_Leave_Room_Success; ++from) {
		for (Event event : kEvents) {
			SCOPED_TRACE(stateName(from) + " + " + eventName(event));
			renew();
			reach(static_cast<PublisherState>(from));
			deliver(event);
			const FakeEffects &effects = rig->effects;
			const auto accepted =
			    std::find_if(kAccepted.begin(), kAccepted.end(),
					 [&](const Accepted &row) { return row.state == from && row.event == event; });
			if (accepted != kAccepted.end()) {
				EXPECT_EQ(rig->machine.state(), accepted->after);
				EXPECT_EQ(effects.calls, accepted->calls);
				EXPECT_EQ(effects.reports, accepted->reports);
				for (const std::string &line : effects.logs) {
					EXPECT_NE(line.rfind(kWrongState, 0), 0u) << line;
				}
				continue;
			}
			EXPECT_EQ(rig->machine.state(), from) << "refused";
			EXPECT_EQ(effects.calls, Calls{});
			EXPECT_EQ(effects.reports, Calls{});
			if (refusalIsLogged(event)) {
				ASSERT_FALSE(effects.logs.empty());
				EXPECT_EQ(effects.logs.back(), kWrongState + stateName(from));
			} else {
				EXPECT_EQ(effects.logs, Calls{});
			}
		}
	}
}

} // namespace
