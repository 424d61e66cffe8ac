// The client library's contract, whichever library runs it: notifications only on the
// library's threads and never inside a call, observer replacement that leaves the old
// observer untouched once it returns, counted objects that balance, a redacted log.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "client_support.h"
#include "contract_suite.h"

namespace qxtest {
namespace {

// Set while the test's thread is inside a call into the library.
thread_local bool insideCall = false;

// The flag is thread-local, so it marks only the calling thread: a notification the library
// delivers synchronously from within `f` sees it set, while one arriving meanwhile on a library
// thread reads its own copy, still false.
template <class F> void call(F &&f)
{
	insideCall = true;
	f();
	insideCall = false;
}

// What an observer checks on each notification: not inside a call, not on the caller's
// thread, not after it was replaced; and whether one is being delivered now.
class Guard {
public:
	explicit Guard(std::thread::id testThread) : caller(testThread) {}

	// Holds the notification for `hold` while it is marked in progress.
	void enter(std::chrono::milliseconds hold = {})
	{
		// Runs on whichever thread delivers the notification, so a breach is only counted here;
		// the tests compare the count with zero once they are done.
		if (insideCall || std::this_thread::get_id() == caller || retired.load()) {
			violations.fetch_add(1);
		}
		// `busy` stays true for the whole hold. A test that replaces the observer meanwhile and
		// then finds `busy` still set knows that the replacement returned too early.
		busy.store(true);
		if (hold.count() > 0) {
			std::this_thread::sleep_for(hold);
		}
		busy.store(false);
	}

	const std::thread::id caller;
	std::atomic<int> violations{0};
	std::atomic<bool> busy{false};
	// Set by a test only after the replacing call has returned, since a notification that was
	// already running when the replacement began is allowed to finish.
	std::atomic<bool> retired{false};
	std::atomic<int> slowHold{0}; // milliseconds each notification is held
};

class CheckedClientObserver final : public qxrtc::IRtcClientObserver {
public:
	explicit CheckedClientObserver(std::thread::id testThread) : guard(testThread) {}

	void onLoginSuccess() override { note("login-success"); }
	void onLoginFailed() override { note("login-failed"); }
	void onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> room) override
	{
		{
			// The room is stored before the note because a test woken by "create-room-success"
			// calls takeRoom() at once and must find it. The lock ends before note(), so a slow
			// hold never blocks takeRoom().
			std::lock_guard lock(mutex);
			rooms.push_back(std::move(room));
		}
		note("create-room-success");
	}
	void onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) override { note("room-invitation"); }
	void onCreateRoomFailed(int32_t, const std::string &) override { note("create-room-failed"); }

	qxrtc::CountedRef<qxrtc::IRoom> takeRoom()
	{
		std::lock_guard lock(mutex);
		// Hands over the newest room, or null when none came, and drops the rest. The observer
		// keeps no reference afterwards, which the balance test relies on.
		qxrtc::CountedRef<qxrtc::IRoom> room = rooms.empty() ? nullptr : std::move(rooms.back());
		rooms.clear();
		return room;
	}

	Guard guard;
	Heard heard;

private:
	void note(const char *what)
	{
		// Noted before the hold, so a test waiting for this notification can go on while it is
		// still in progress. With slowHold at 200 that leaves the test about 200 ms to replace the
		// observer under it.
		heard.note(what);
		guard.enter(std::chrono::milliseconds(guard.slowHold.load()));
	}

	std::mutex mutex;
	std::vector<qxrtc::CountedRef<qxrtc::IRoom>> rooms;
};

// Streams and participants arrive as counted handles by value and are dropped when the callback
// ends, so this observer never adds to the live objects.
class CheckedRoomObserver final : public qxrtc::IRoomObserver {
public:
	explicit CheckedRoomObserver(std::thread::id testThread) : guard(testThread) {}

	void onRemoteStreamAdded(qxrtc::CountedRef<qxrtc::IRemoteStream>) override { note("remote-stream-added"); }
	void onRemoteStreamRemoved(qxrtc::CountedRef<qxrtc::IRemoteStream>) override { note("remote-stream-removed"); }
	void onRemoteStreamUpdated(qxrtc::CountedRef<qxrtc::IRemoteStream>) override { note("remote-stream-updated"); }
	void onParticipantJoined(qxrtc::CountedRef<qxrtc::IParticipant>) override { note("participant-joined"); }
	void onParticipantLeft(qxrtc::CountedRef<qxrtc::IParticipant>) override { note("participant-left"); }
	void onParticipantUpdated(qxrtc::CountedRef<qxrtc::IParticipant>) override { note("participant-updated"); }
	void onConnectionInterrupted() override { note("interrupted"); }
	void onConnectionRestored() override { note("restored"); }
	void onJoinRoomSuccess() override { note("join-success"); }
	void onJoinRoomFailed() override { note("join-failed"); }
	void onLeaveRoomSuccess() override { note("leave-success"); }

	Guard guard;
	Heard heard;

private:
	void note(const char *what)
	{
		heard.note(what);
		guard.enter(std::chrono::milliseconds(guard.slowHold.load()));
	}
};

// "<UTC time> [<level>] <text>", the time as 2026-01-31T12:34:56.789Z.
bool isLogLine(const std::string &line)
{
	// A '0' in the shape stands for any digit and every other character must match exactly: "[1] "
	// passes, "[x] " fails. Only the form is checked, so a month of 99 would pass. The size check
	// keeps the loop inside the line; the text after the prefix may be empty.
	static constexpr std::string_view shape = "0000-00-00T00:00:00.000Z [0] ";
	if (line.size() < shape.size()) {
		return false;
	}
	for (size_t i = 0; i < shape.size(); ++i) {
		const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
		if (shape[i] == '0' ? !digit : line[i] != shape[i]) {
			return false;
		}
	}
	return true;
}

constexpr const char *kToken = "contract-token-5150";
constexpr const char *kServiceAddress = "qxrtc://127.0.0.1:2000/contract-live?contract-secret-key";

class ClientContractRun {
public:
	explicit ClientContractRun(ContractBackend &library) : backend(library)
	{
		backend.reset();
		client = qxrtc::createQxrtcClient();
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		// A parameterized test's name has a slash before the backend's name, which would make a
		// folder of the log's path. Replacing it gives "...-loopback", so each test and backend
		// has its own log file and its own room.
		std::string name = std::string(info->name());
		for (char &c : name) {
			c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
		}
		// In the build tree, CTest's working folder: builds tested side by side never share a log.
		logPath = (std::filesystem::current_path() / ("qx-contract-" + name + ".log")).string();
		std::filesystem::remove(logPath);
		room = "qx-contract-" + name;
	}

	~ClientContractRun()
	{
		// Initializing again with a null observer withdraws whichever one the test registered
		// last.
		qxrtc::RtcClientConfig withdrawn = clientConfig(nullptr, logPath);
		client->initialize(&withdrawn);
	}

	void initialize(qxrtc::IRtcClientObserver *observer)
	{
		const qxrtc::RtcClientConfig config = clientConfig(observer, logPath);
		int32_t result = -1;
		call([&] { result = client->initialize(&config); });
		// A failed ASSERT leaves only this helper, not the test that called it.
		ASSERT_EQ(result, 0);
	}

	void login(CheckedClientObserver &observer, int times)
	{
		call([&] { client->login("contract-user", kToken); });
		// `times` is the total this observer should have heard so far, not the number of new
		// logins: the balance test passes 1, then 2.
		ASSERT_TRUE(observer.heard.waitFor("login-success", times));
	}

	qxrtc::CountedRef<qxrtc::IRoom> createRoom(CheckedClientObserver &observer, int times)
	{
		const qxrtc::RoomConfig config{.roomName = room,
					       .roomLabel = "qx-rtc-output-publish",
					       .roomFlag = false,
					       .roomKind = 1,
					       .serviceAddress = kServiceAddress,
					       .closingFlags = {false, true}};
		call([&] { client->createRoom(&config); });
		// EXPECT rather than ASSERT, which GoogleTest allows only in functions returning void.
		// After a timeout the room comes back null, so callers check it.
		EXPECT_TRUE(observer.heard.waitFor("create-room-success", times));
		return observer.takeRoom();
	}

	std::string logText() const
	{
		// A log that cannot be opened reads as empty text, so checks that something is absent pass
		// on it; a test also has to look for lines it expects.
		std::ifstream file(logPath);
		std::stringstream text;
		text << file.rdbuf();
		return text.str();
	}

	ContractBackend &backend;
	qxrtc::IRtcClient *client = nullptr;
	std::string logPath;
	std::string room;
	const std::thread::id testThread = std::this_thread::get_id();
};

TEST_P(ClientContract, EveryAnswerComesLaterOnTheLibrarysThread)
{
	ClientContractRun run(*GetParam());
	CheckedClientObserver observer(run.testThread);
	run.initialize(&observer);
	run.login(observer, 1);
	qxrtc::CountedRef<qxrtc::IRoom> room = run.createRoom(observer, 1);
	ASSERT_TRUE(room);
	CheckedRoomObserver roomObserver(run.testThread);
	call([&] { room->setObserver(&roomObserver); });
	qxrtc::CountedRef<qxrtc::ILocalStream> stream;
	call([&] { stream = run.client->createLocalStream(); });
	ASSERT_TRUE(stream);
	{
		// A publisher joins with its media flowing: a join may publish it before it succeeds.
		MediaPusher pusher(stream);
		call([&] { room->join({}, {}); });
		ASSERT_TRUE(roomObserver.heard.waitFor("join-success"));
		call([&] {
			room->startPublishing();
			room->setVideoProfile(MediaRecords::kWidth, MediaRecords::kHeight, 30);
		});
		call([&] { room->leave(true); });
		ASSERT_TRUE(roomObserver.heard.waitFor("leave-success"));
	}
	// roomObserver is declared after `room` and is destroyed before it, so the room has to let go
	// of it here.
	call([&] { room->setObserver(nullptr); });
	EXPECT_EQ(observer.guard.violations.load(), 0);
	EXPECT_EQ(roomObserver.guard.violations.load(), 0);
}

TEST_P(ClientContract, AReplacedObserverIsNeverCalledOnceTheReplacementReturns)
{
	ClientContractRun run(*GetParam());
	CheckedClientObserver first(run.testThread);
	CheckedClientObserver second(run.testThread);
	run.initialize(&first);
	// The first observer is in its notification when it is replaced: the replacement waits.
	first.guard.slowHold.store(200);
	call([&] { run.client->login("contract-user", kToken); });
	ASSERT_TRUE(first.heard.waitFor("login-success"));
	run.initialize(&second);
	// Had initialize() returned during the 200 ms hold, `busy` would still be true.
	EXPECT_FALSE(first.guard.busy.load());
	first.guard.retired.store(true);
	run.login(second, 1);
	qxrtc::CountedRef<qxrtc::IRoom> room = run.createRoom(second, 1);
	ASSERT_TRUE(room);

	CheckedRoomObserver roomFirst(run.testThread);
	CheckedRoomObserver roomSecond(run.testThread);
	call([&] { room->setObserver(&roomFirst); });
	// Set before the join, so that "join-success" is the notification held while the room's
	// observer is replaced.
	roomFirst.guard.slowHold.store(200);
	MediaPusher pusher(run.client->createLocalStream());
	call([&] { room->join({}, {}); });
	ASSERT_TRUE(roomFirst.heard.waitFor("join-success"));
	call([&] { room->setObserver(&roomSecond); });
	EXPECT_FALSE(roomFirst.guard.busy.load());
	roomFirst.guard.retired.store(true);
	call([&] { room->leave(true); });
	ASSERT_TRUE(roomSecond.heard.waitFor("leave-success"));
	call([&] { room->setObserver(nullptr); });
	EXPECT_EQ(first.guard.violations.load(), 0);
	EXPECT_EQ(second.guard.violations.load(), 0);
	EXPECT_EQ(roomFirst.guard.violations.load(), 0);
	EXPECT_EQ(roomSecond.guard.violations.load(), 0);
	// The leave was answered after the replacement, so only the second observer may have heard it.
	EXPECT_EQ(roomFirst.heard.count("leave-success"), 0);
}

TEST_P(ClientContract, CountedObjectsBalanceOnceEverythingIsReleased)
{
	ClientContractRun run(*GetParam());
	// Baselines, because the counters need not start at zero: a backend's reset() may do nothing,
	// as the Janus one does.
	const int64_t liveBefore = run.backend.liveObjects();
	const int64_t misusesBefore = run.backend.misuses();
	CheckedClientObserver observer(run.testThread);
	run.initialize(&observer);
	for (int cycle = 1; cycle <= 2; ++cycle) {
		run.login(observer, cycle);
		qxrtc::CountedRef<qxrtc::IRoom> room = run.createRoom(observer, cycle);
		ASSERT_TRUE(room);
		// Copies and moves take and pass references as the handle's contract says.
		qxrtc::CountedRef<qxrtc::IRoom> copy = room;
		qxrtc::CountedRef<qxrtc::IRoom> moved = std::move(copy);
		CheckedRoomObserver roomObserver(run.testThread);
		room->setObserver(&roomObserver);
		qxrtc::CountedRef<qxrtc::ILocalStream> stream = run.client->createLocalStream();
		{
			MediaPusher pusher(stream);
			room->join({}, {});
			ASSERT_TRUE(roomObserver.heard.waitFor("join-success"));
			room->startPublishing();
			room->leave(true);
			ASSERT_TRUE(roomObserver.heard.waitFor("leave-success"));
		}
		room->setObserver(nullptr);
		// Shows that the counter moves at all; one stuck at its first value would pass the final
		// comparison.
		EXPECT_GT(run.backend.liveObjects(), liveBefore);
	}
	// The handles of each cycle went out of scope with the loop body. The count is read without
	// waiting, so references the library itself held must be gone by now too.
	EXPECT_EQ(run.backend.liveObjects(), liveBefore);
	EXPECT_EQ(run.backend.misuses(), misusesBefore);
}

TEST_P(ClientContract, TheLogHidesTheTokenAndTheServiceAddress)
{
	ClientContractRun run(*GetParam());
	CheckedClientObserver observer(run.testThread);
	run.initialize(&observer);
	run.login(observer, 1);
	qxrtc::CountedRef<qxrtc::IRoom> room = run.createRoom(observer, 1);
	ASSERT_TRUE(room);
	run.client->log(1,
			std::string("a caller's line with the token ") + kToken + " and the key contract-secret-key");
	// The newline must come out as a space. Written raw, it would leave "lines" on a line of its
	// own, which isLogLine() rejects as too short.
	run.client->log(3, "two\nlines");
	// Read right after log() returns, so both lines must have reached the file by then.
	const std::string log = run.logText();
	EXPECT_EQ(log.find(kToken), std::string::npos) << log;
	EXPECT_EQ(log.find(kServiceAddress), std::string::npos) << log;
	EXPECT_EQ(log.find("contract-secret-key"), std::string::npos) << log;
	EXPECT_NE(log.find("[1] a caller's line with the token <redacted>"), std::string::npos) << log;
	EXPECT_NE(log.find("[3] two lines\n"), std::string::npos) << log;
	std::istringstream lines(log);
	int count = 0;
	for (std::string text; std::getline(lines, text); ++count) {
		EXPECT_TRUE(isLogLine(text)) << text;
	}
	// Two of these are the lines logged above, so the library must have written at least two of
	// its own.
	EXPECT_GE(count, 4);
}

} // namespace
} // namespace qxtest
