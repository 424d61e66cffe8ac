#pragma once

// What the publisher tests share: a look inside the publisher from its worker, a listener
// that records what it hears, and a fixture that drives the publisher against the loopback
// client library and checks its accounting after every test.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "publisher/qx_rtc_publisher.h"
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
		onWorker(publisher, [&] { value = publisher.state; });
		return value;
	}

	// Dispatches `event` on the worker and gives the state right after it.
	static int32_t dispatch(QXRtcPublisher &publisher, int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref = nullptr)
	{
		int32_t after = -100;
		onWorker(publisher, [&] {
			publisher.dispatchEvent(event, std::move(ref));
			after = publisher.state;
		});
		return after;
	}

	// Puts the machine into `state` without going through its transitions.
	static void forceState(QXRtcPublisher &publisher, int32_t state)
	{
		onWorker(publisher, [&] { publisher.state = state; });
	}

	static void changeState(QXRtcPublisher &publisher, PublisherState state)
	{
		onWorker(publisher, [&] { publisher.changeState(state); });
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
			s = {publisher.loginPin,    publisher.userId,
			     publisher.liveId,      publisher.roomId,
			     publisher.clientToken, publisher.serviceAddress,
			     bool(publisher.room),  bool(publisher.localStream),
			     publisher.state};
		});
		return s;
	}

	// A new reference to the room held, or an empty one.
	static qxrtc::CountedRef<qxrtc::IRoom> room(QXRtcPublisher &publisher)
	{
		qxrtc::CountedRef<qxrtc::IRoom> copy;
		onWorker(publisher, [&] { copy = publisher.room; });
		return copy;
	}

	static qxrtc::IRtcClient *client() { return QXRtcPublisher::client(); }
};

// Records every call of the listener, from the worker, for the test thread to read.
class RecordingListener final : public QxrtcPublisherListener {
public:
	struct Heard {
		std::string what; // "room-created", "result", "reserved", "log"
		int32_t code = -1;
		std::string conferenceId;
		std::string detail;
		bool operator==(const Heard &) const = default;
	};

	virtual ~RecordingListener() = default;

	void onRoomCreated(const std::string &conferenceId) override { add({"room-created", -1, conferenceId, ""}); }
	void onPublishResult(int32_t code, const std::string &conferenceId, const std::string &detail) override
	{
		add({"result", code, conferenceId, detail});
	}
	void onReservedA() override { add({"reserved", -1, "", ""}); }
	void onReservedB() override { add({"reserved", -1, "", ""}); }
	void onLog(const std::string &message) override { add({"log", -1, "", message}); }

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
	void add(Heard heard)
	{
		std::lock_guard lock(mutex);
		events.push_back(std::move(heard));
	}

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
	}

	// Every counted object the library handed out was released exactly as often as it was
	// referenced, and none past zero.
	static void expectReferencesBalanced()
	{
		for (qxrtc_loopback::ObjectKind kind :
		     {qxrtc_loopback::ObjectKind::kRoom, qxrtc_loopback::ObjectKind::kLocalStream,
		      qxrtc_loopback::ObjectKind::kRemoteStream, qxrtc_loopback::ObjectKind::kParticipant}) {
			const qxrtc_loopback::CountedStats stats = qxrtc_loopback::countedStats(kind);
			SCOPED_TRACE(static_cast<int>(kind));
			EXPECT_EQ(stats.releasesPastZero, 0);
			EXPECT_EQ(stats.live, 0);
		}
	}

	QXRtcPublisher &makePublisher(QxrtcPublisherListener *withListener)
	{
		publisher = std::make_unique<QXRtcPublisher>(withListener);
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
	void settle()
	{
		for (;;) {
			ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
			const std::size_t before = qxrtc_loopback::deliveredNotifications().size();
			Peer::barrier(*publisher);
			ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
			if (qxrtc_loopback::deliveredNotifications().size() == before) {
				return;
			}
		}
	}

	int32_t state() { return Peer::state(*publisher); }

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

	static std::string wrongState(PublisherState state)
	{
		return "current publish state is wrong state is:" + stateName(state);
	}

	RecordingListener listener;
	std::unique_ptr<QXRtcPublisher> publisher;
};
