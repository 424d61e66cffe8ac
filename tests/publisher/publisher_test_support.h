#pragma once

// What the publisher tests share: a look inside the publisher from its worker, a listener
// that records what it hears, and a fixture that drives the publisher against the loopback
// client library and checks its accounting after every test.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "publisher/environment_settings.h"
#include "publisher/qx_rtc_publisher.h"
#include "qx_base/step_timeout.h"
#include "qxrtc_loopback/loopback_control.h"

// Reads and drives a publisher on its own worker, where its state lives.
class QXRtcPublisherTestPeer {
public:
	template <class F> static void onWorker(QXRtcPublisher &publisher, F work)
	{
		publisher.ioService->invoke(kelp::FunctionView<void()>(work));
	}

	// When this returns, every task queued on the worker before it has run.
	static void barrier(QXRtcPublisher &publisher)
	{
		onWorker(publisher, [] {});
	}

	static int32_t state(QXRtcPublisher &publisher)
	{
		int32_t value = -100;
		onWorker(publisher, [&] { value = publisher.machine.state(); });
		return value;
	}

	// Dispatches `event` on the worker and gives the state right after it.
	static int32_t dispatch(QXRtcPublisher &publisher, int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref = nullptr)
	{
		int32_t after = -100;
		onWorker(publisher, [&] {
			publisher.machine.dispatch(event, std::move(ref));
			after = publisher.machine.state();
		});
		return after;
	}

	// Puts the machine into `state` without going through its transitions.
	static void forceState(QXRtcPublisher &publisher, int32_t state)
	{
		onWorker(publisher, [&] { publisher.machine.currentState = state; });
	}

	static void changeState(QXRtcPublisher &publisher, PublisherState state)
	{
		onWorker(publisher, [&] { publisher.machine.changeState(state); });
	}

	struct Snapshot {
		std::string loginPin, userId, liveId, roomId, clientToken, serviceAddress;
		bool holdsRoom = false;
		bool holdsLocalStream = false;
		int32_t state = 0;
	};
	static Snapshot snapshot(QXRtcPublisher &publisher)
	{
		Snapshot s;
		onWorker(publisher, [&] {
			const PublishStateMachine &machine = publisher.machine;
			s = {machine.run().loginPin,
			     machine.userId(),
			     machine.run().liveId,
			     machine.roomId(),
			     machine.run().clientToken,
			     machine.run().serviceAddress,
			     bool(machine.room()),
			     bool(publisher.localStream),
			     machine.state()};
		});
		return s;
	}

	// A new reference to the room held, or an empty one.
	static qxrtc::CountedRef<qxrtc::IRoom> room(QXRtcPublisher &publisher)
	{
		qxrtc::CountedRef<qxrtc::IRoom> copy;
		onWorker(publisher, [&] { copy = publisher.machine.room(); });
		return copy;
	}

	static qxrtc::IRtcClient *client() { return QXRtcPublisher::client(); }

	// The bound of a text from the library in a report or a log line.
	static constexpr std::size_t kLibraryTextBytes = PublishStateMachine::kLibraryTextBytes;

	// Whether a loss of the room's connection waits for its restoration.
	static bool awaitsRestoration(QXRtcPublisher &publisher)
	{
		bool waits = false;
		onWorker(publisher, [&] { waits = publisher.machine.awaitsRestoration(); });
		return waits;
	}

	// Whether a start waits in line for the client's turn. On the worker only.
	static bool waitsForTurn(const QXRtcPublisher &publisher) { return publisher.machine.waitsForTurn(); }

	// Whether a timed-out login or room creation keeps the client's turn for its late answer.
	// On the worker only.
	static bool awaitsLateAnswer(const QXRtcPublisher &publisher) { return publisher.machine.awaitsLateAnswer(); }

	// Whether the destructor has begun (its first line has run).
	static bool closing(const QXRtcPublisher &publisher)
	{
		return publisher.closing.load(std::memory_order_acquire);
	}

	// Lets the step in flight time out now, as if the step timeout had passed; the wait that
	// follows (for a late answer) is timed anew.
	static void timeOutStep(QXRtcPublisher &publisher)
	{
		onWorker(publisher, [&] {
			PublishStateMachine &machine = publisher.machine;
			const PublishTimer armed = machine.armedStepTimer().value_or(PublishTimer::kStep);
			machine.disarmStepTimer();
			machine.onTimer(armed);
		});
	}

	// Gives the step in flight, if one waits, `ms` from now to be answered and sets that
	// timeout for the steps that follow, then runs `then` in the same worker task: the step
	// cannot time out between the two. `then` may call the publisher's own start and stop,
	// which run at once on the worker.
	template <class F> static void withStepTimeout(QXRtcPublisher &publisher, int ms, F then)
	{
		onWorker(publisher, [&] {
			publisher.machine.setStepTimeout(ms);
			then();
		});
	}
};

// QX_RTC_STEP_TIMEOUT_MS for as long as it lives (read by a publisher at construction and at
// each start).
class ScopedStepTimeout {
public:
	explicit ScopedStepTimeout(const std::string &ms) { setenv(kVariable, ms.c_str(), 1); }
	~ScopedStepTimeout() { unsetenv(kVariable); }
	ScopedStepTimeout(const ScopedStepTimeout &) = delete;
	ScopedStepTimeout &operator=(const ScopedStepTimeout &) = delete;

private:
	static constexpr const char *kVariable = qx_step_timeout::kVariable;
};

// Records every call of the listener, from the worker, for the test thread to read. A test
// may derive from it to do more in a call, and call its part.
class RecordingListener : public QxrtcPublisherListener {
public:
	struct Heard {
		// "room-created", "result", "reserved", "log", "interrupted", "restored"
		std::string what;
		int32_t code = -1;
		std::string conferenceId;
		std::string detail;
		bool operator==(const Heard &) const = default;
	};

	virtual ~RecordingListener() = default;

	// Each call first looks whether destruction has begun: a call that the publisher decided on
	// just before its destructor's first line enters here just after it.
	void onRoomCreated(const std::string &conferenceId) override
	{
		const bool late = destructionBegun();
		add({"room-created", -1, conferenceId, ""}, late);
	}
	void onPublishResult(int32_t code, const std::string &conferenceId, const std::string &detail) override
	{
		const bool late = destructionBegun();
		add({"result", code, conferenceId, detail}, late);
	}
	void onReservedA() override
	{
		const bool late = destructionBegun();
		add({"reserved", -1, "", ""}, late);
	}
	void onReservedB() override
	{
		const bool late = destructionBegun();
		add({"reserved", -1, "", ""}, late);
	}
	void onLog(const std::string &message) override
	{
		const bool late = destructionBegun();
		add({"log", -1, "", message}, late);
	}
	void onConnectionInterrupted(const std::string &conferenceId) override
	{
		const bool late = destructionBegun();
		add({"interrupted", -1, conferenceId, ""}, late);
	}
	void onConnectionRestored(const std::string &conferenceId) override
	{
		const bool late = destructionBegun();
		add({"restored", -1, conferenceId, ""}, late);
	}

	// Counts, from now on, the calls that begin once `publisher`'s destructor has begun.
	void watch(const QXRtcPublisher *publisher) { watched.store(publisher); }
	int heardWhileClosing() const { return whileClosing.load(); }

	std::vector<Heard> heard() const
	{
		std::lock_guard lock(mutex);
		return events;
	}
	std::vector<Heard> results() const
	{
		std::vector<Heard> out;
		for (const Heard &h : heard()) {
			if (h.what == "result") {
				out.push_back(h);
			}
		}
		return out;
	}

private:
	bool destructionBegun() const
	{
		const QXRtcPublisher *publisher = watched.load();
		return publisher && QXRtcPublisherTestPeer::closing(*publisher);
	}

	void add(Heard heard, bool late)
	{
		if (late) {
			++whileClosing;
		}
		std::lock_guard lock(mutex);
		events.push_back(std::move(heard));
	}

	std::atomic<const QXRtcPublisher *> watched{nullptr};
	std::atomic<int> whileClosing{0};
	mutable std::mutex mutex;
	std::vector<Heard> events;
};

inline std::ostream &operator<<(std::ostream &out, const RecordingListener::Heard &heard)
{
	return out << heard.what << "(" << heard.code << ", \"" << heard.conferenceId << "\", \"" << heard.detail
		   << "\")";
}

class PublisherTest : public ::testing::Test {
protected:
	using Peer = QXRtcPublisherTestPeer;

	void SetUp() override { qxrtc_loopback::reset(); }

	void TearDown() override
	{
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		expectReferencesBalanced();
		EXPECT_EQ(listener.heardWhileClosing(), 0) << "heard after destruction began";
	}

	// Every counted object the library handed out was released exactly as often as it was
	// referenced: none alive, none released past zero, none revived.
	static void expectReferencesBalanced() { EXPECT_EQ(qxrtc_loopback::countedImbalance(), ""); }

	// The publisher before is destroyed first; a RecordingListener watches the new one.
	QXRtcPublisher &makePublisher(QxrtcPublisherListener *withListener)
	{
		publisher.reset();
		publisher = std::make_unique<QXRtcPublisher>(withListener);
		if (auto *recording = dynamic_cast<RecordingListener *>(withListener)) {
			recording->watch(publisher.get());
		}
		return *publisher;
	}
	QXRtcPublisher &makePublisher() { return makePublisher(&listener); }

	// Starts a run with the media of this system and the strings given.
	bool startRun(const std::string &loginPin = "1234", const std::string &liveId = "live7",
		      const std::string &token = "secret-token", const std::string &address = "rtc://host/app?key")
	{
		publisher->configureMedia(1280, 720, 30, 48000, 2);
		return publisher->start(loginPin, token, liveId, address);
	}

	// Waits until the library and the worker are both quiet: every notification delivered
	// has been handled, and what the handlers started has been answered and handled too.
	void settle() { settle({publisher.get()}); }

	// As settle, for publishers that share the client: also runs what the end of one
	// publisher's turn posts to the next one's worker. Two rounds without a new call or
	// delivery in a row: a task still running in the first may post to a worker whose
	// barrier has passed, and a call the worker made while the first round's barrier waited
	// is answered only after it.
	static void settle(const std::vector<QXRtcPublisher *> &publishers)
	{
		const auto progress = [] {
			return qxrtc_loopback::calls().size() + qxrtc_loopback::deliveredNotifications().size();
		};
		for (int quietRounds = 0; quietRounds < 2;) {
			ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
			const std::size_t before = progress();
			for (QXRtcPublisher *each : publishers) {
				Peer::barrier(*each);
			}
			ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
			quietRounds = progress() == before ? quietRounds + 1 : 0;
		}
	}

	int32_t state() { return Peer::state(*publisher); }

	static void script(qxrtc_loopback::Step step, qxrtc_loopback::Outcome outcome)
	{
		qxrtc_loopback::Script s;
		s.outcome = outcome;
		qxrtc_loopback::setScript(step, s);
	}

	// Brings a new publisher into `target` the way a run gets there, the answer that the state
	// waits for held. The two states that a run only passes within one task are set by hand:
	// Login_Success from Login_Process (login held), Creat_Room_Success from Join_Room_Process
	// (the room held, its join held).
	void reach(PublisherState target) { reach(target, &listener); }
	void reach(PublisherState target, QxrtcPublisherListener *withListener)
	{
		using qxrtc_loopback::Outcome;
		using qxrtc_loopback::Step;
		makePublisher(withListener);
		switch (target) {
		case PublisherState_Init:
			return;
		case PublisherState_Login_Process:
		case PublisherState_Login_Success:
			script(Step::kLogin, Outcome::kHold);
			break;
		case PublisherState_Login_Failed:
			script(Step::kLogin, Outcome::kFail);
			break;
		case PublisherState_Creat_Room_Process:
			script(Step::kCreateRoom, Outcome::kHold);
			break;
		case PublisherState_Creat_Room_Failed:
			script(Step::kCreateRoom, Outcome::kFail);
			break;
		case PublisherState_Creat_Room_Success:
		case PublisherState_Join_Room_Process:
			script(Step::kJoin, Outcome::kHold);
			break;
		case PublisherState_Join_Room_Failed:
			script(Step::kJoin, Outcome::kFail);
			break;
		case PublisherState_Leave_Room_Process:
			script(Step::kLeave, Outcome::kHold);
			break;
		default:
			break;
		}
		ASSERT_TRUE(startRun());
		settle();
		if (target == PublisherState_Leave_Room_Process || target == PublisherState_Leave_Room_Success) {
			publisher->stop();
			settle();
		}
		if (target == PublisherState_Login_Success || target == PublisherState_Creat_Room_Success) {
			Peer::forceState(*publisher, target);
		}
		ASSERT_EQ(state(), target);
	}

	// The calls into the library, without log lines and room-id reads.
	static std::vector<qxrtc_loopback::CallKind> controlCalls()
	{
		std::vector<qxrtc_loopback::CallKind> kinds;
		for (const qxrtc_loopback::Call &call : qxrtc_loopback::calls()) {
			if (call.kind != qxrtc_loopback::CallKind::kLog &&
			    call.kind != qxrtc_loopback::CallKind::kRoomId) {
				kinds.push_back(call.kind);
			}
		}
		return kinds;
	}

	// The lines the publisher logged, as given, with their levels.
	static std::vector<std::pair<int32_t, std::string>> publisherLog()
	{
		std::vector<std::pair<int32_t, std::string>> lines;
		for (const qxrtc_loopback::Call &call : qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kLog)) {
			lines.emplace_back(call.level, call.text);
		}
		return lines;
	}

	static std::size_t countLines(const std::string &text)
	{
		std::size_t n = 0;
		for (const auto &line : publisherLog()) {
			if (line.second == text) {
				++n;
			}
		}
		return n;
	}

	// The rooms that got a join call and no leave call, and those that got more than one leave.
	static std::vector<std::string> roomsLeftWrongly()
	{
		std::map<std::string, std::pair<int, int>> joinsAndLeaves;
		for (const qxrtc_loopback::Call &call : qxrtc_loopback::calls()) {
			if (call.kind == qxrtc_loopback::CallKind::kRoomJoin) {
				++joinsAndLeaves[call.roomId].first;
			} else if (call.kind == qxrtc_loopback::CallKind::kRoomLeave) {
				++joinsAndLeaves[call.roomId].second;
			}
		}
		std::vector<std::string> wrong;
		for (const auto &[roomId, counts] : joinsAndLeaves) {
			if ((counts.first > 0 && counts.second == 0) || counts.second > 1) {
				wrong.push_back(roomId + " (" + std::to_string(counts.first) + " joins, " +
						std::to_string(counts.second) + " leaves)");
			}
		}
		return wrong;
	}

	// Waits until `done` holds, for what nothing signals: an outcome of a step timeout, the
	// destructor's first line. False when the bound passes first.
	template <class Done>
	static bool eventually(Done done, std::chrono::milliseconds bound = qxrtc_loopback::kDefaultWaitBound)
	{
		const auto until = std::chrono::steady_clock::now() + bound;
		while (!done()) {
			if (std::chrono::steady_clock::now() > until) {
				return false;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}

	static std::string wrongState(PublisherState state)
	{
		return "current publish state is wrong state is:" + stateName(state);
	}

	RecordingListener listener;
	std::unique_ptr<QXRtcPublisher> publisher;
};
