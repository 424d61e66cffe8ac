#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qxrtc/rtc_client.h"
#include "qxrtc_loopback/loopback_control.h"

namespace qxrtc_client_test {

using namespace std::chrono_literals;
namespace lb = qxrtc_loopback;

// A script of one step.
inline lb::Script script(lb::Outcome outcome, int32_t code = 0, std::string message = {},
			 std::chrono::milliseconds delay = {})
{
	lb::Script s;
	s.outcome = outcome;
	s.code = code;
	s.message = std::move(message);
	s.delay = delay;
	return s;
}

// A fresh directory removed with its contents on destruction.
class TempDir {
public:
	TempDir()
	{
		const char *base = std::getenv("TMPDIR");
		std::string pattern = std::string(base && *base ? base : "/tmp") + "/qx-client-XXXXXX";
		if (!mkdtemp(pattern.data())) {
			throw std::runtime_error("mkdtemp failed");
		}
		path_ = pattern;
	}
	~TempDir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

// One notification as an observer heard it.
struct Heard {
	std::string name;
	std::thread::id thread;
	int32_t code = 0;
	std::string message;
	qxrtc::CountedRef<qxrtc::IRoom> room;
};

// A client and room observer that keeps what it hears and can be waited on.
class RecordingObserver : public qxrtc::IRtcClientObserver, public qxrtc::IRoomObserver {
public:
	void onLoginSuccess() override { hear(named("loginSuccess")); }
	void onLoginFailed() override { hear(named("loginFailed")); }
	void onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> room) override
	{
		Heard heard = named("createRoomSuccess");
		heard.room = std::move(room);
		hear(std::move(heard));
	}
	void onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) override { hear(named("roomInvitation")); }
	void onCreateRoomFailed(int32_t code, const std::string &message) override
	{
		Heard heard = named("createRoomFailed");
		heard.code = code;
		heard.message = message;
		hear(std::move(heard));
	}
	void onRemoteStreamAdded(qxrtc::CountedRef<qxrtc::IRemoteStream>) override { hear(named("remoteStreamAdded")); }
	void onRemoteStreamRemoved(qxrtc::CountedRef<qxrtc::IRemoteStream>) override
	{
		hear(named("remoteStreamRemoved"));
	}
	void onRemoteStreamUpdated(qxrtc::CountedRef<qxrtc::IRemoteStream>) override
	{
		hear(named("remoteStreamUpdated"));
	}
	void onParticipantJoined(qxrtc::CountedRef<qxrtc::IParticipant>) override { hear(named("participantJoined")); }
	void onParticipantLeft(qxrtc::CountedRef<qxrtc::IParticipant>) override { hear(named("participantLeft")); }
	void onParticipantUpdated(qxrtc::CountedRef<qxrtc::IParticipant>) override
	{
		hear(named("participantUpdated"));
	}
	void onConnectionInterrupted() override { hear(named("connectionInterrupted")); }
	void onConnectionRestored() override { hear(named("connectionRestored")); }
	void onJoinRoomSuccess() override { hear(named("joinRoomSuccess")); }
	void onJoinRoomFailed() override { hear(named("joinRoomFailed")); }
	void onLeaveRoomSuccess() override { hear(named("leaveRoomSuccess")); }

	// Waits until `count` notifications have been heard; false if the hang guard passes.
	bool waitFor(size_t count)
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, 30s, [&] { return heard_.size() >= count; });
	}

	std::vector<Heard> heard()
	{
		std::lock_guard lock(mutex_);
		return heard_;
	}

	std::vector<std::string> names()
	{
		std::vector<std::string> result;
		for (const Heard &h : heard()) {
			result.push_back(h.name);
		}
		return result;
	}

	// Releases the rooms it holds (before the accounting is read).
	void dropRooms()
	{
		std::lock_guard lock(mutex_);
		for (Heard &h : heard_) {
			h.room.reset();
		}
	}

	// Runs at the start of every notification, on the delivery thread; for interleavings.
	std::function<void()> onHear;

private:
	static Heard named(const char *name)
	{
		Heard heard;
		heard.name = name;
		return heard;
	}

	void hear(Heard heard)
	{
		if (onHear) {
			onHear();
		}
		heard.thread = std::this_thread::get_id();
		std::lock_guard lock(mutex_);
		heard_.push_back(std::move(heard));
		changed_.notify_all();
	}

	std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<Heard> heard_;
};

// Resets the loopback around each test and gives the one client, initialised with
// `observer` and a log in the test's own directory. Every counted object handed out in a
// test is released exactly once by its end, unless the test misuses them on purpose.
class LoopbackTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		lb::reset();
		client = qxrtc::createQxrtcClient();
		ASSERT_NE(client, nullptr);
	}
	void TearDown() override
	{
		observer.dropRooms();
		if (!misusesCountedObjects) {
			EXPECT_EQ(lb::countedImbalance(), "");
		}
		lb::reset();
	}

	qxrtc::RtcClientConfig config(qxrtc::IRtcClientObserver *named)
	{
		qxrtc::RtcClientConfig c{};
		c.observer = named;
		c.appId = "demo5";
		c.serverHost = "rtc.example.test";
		c.serverPort = 2000;
		c.tlsMode = "no-tls";
		c.clientType = "obs_win";
		c.logLevel = 0;
		c.logPath = dir.path() + "/media.log";
		c.logFileSizeLimit = int64_t{1} << 30;
		return c;
	}

	int32_t initialize()
	{
		const qxrtc::RtcClientConfig c = config(&observer);
		return client->initialize(&c);
	}

	qxrtc::RoomConfig roomConfig()
	{
		qxrtc::RoomConfig c{};
		c.roomName = "live_pin";
		c.roomLabel = "qx-rtc-output-publish";
		c.roomFlag = false;
		c.roomKind = 1;
		c.serviceAddress = "rtmp://push.example.test/live/live?auth=s3cr3t-key";
		c.closingFlags[0] = false;
		c.closingFlags[1] = true;
		return c;
	}

	// Initialises and creates a room with the scripts in force; returns the room that the
	// answer carried (empty if none).
	qxrtc::CountedRef<qxrtc::IRoom> createRoom()
	{
		EXPECT_EQ(initialize(), 0);
		const qxrtc::RoomConfig c = roomConfig();
		client->createRoom(&c);
		EXPECT_TRUE(lb::waitUntilIdle());
		const std::vector<Heard> heard = observer.heard();
		for (auto h = heard.rbegin(); h != heard.rend(); ++h) {
			if (h->name == "createRoomSuccess") {
				return h->room;
			}
		}
		return {};
	}

	TempDir dir;
	qxrtc::IRtcClient *client = nullptr;
	RecordingObserver observer;
	bool misusesCountedObjects = false;
};

} // namespace qxrtc_client_test
