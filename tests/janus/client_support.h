#pragma once

// What the tests of the Janus client library share: observers that record what they hear,
// a pusher of test media, and a probe that asks Janus itself what it sees.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_records.h"
#include "qxrtc/rtc_client.h"
#include "qxrtc_janus/janus_connection.h"
#include "qxrtc_janus/janus_stats.h"
#include "qxrtc_glib/main_loop.h"

namespace qxtest {

// A guard against a hang, never a timing expectation.
inline constexpr std::chrono::seconds kWaitBound{30};

inline std::string environmentOr(const char *name, const char *fallback)
{
	const char *value = std::getenv(name);
	return value && *value ? value : fallback;
}

inline QxrtcJanusStats janusStats()
{
	QxrtcJanusStats stats{};
	stats.structSize = sizeof(stats);
	qxrtc_janus_stats(&stats);
	return stats;
}

// Names of what the observers heard, in order, with a wait for the next of a name.
class Heard {
public:
	void note(std::string what)
	{
		std::lock_guard lock(mutex);
		events.push_back(std::move(what));
		changed.notify_all();
	}

	// Waits until `what` has been heard `times` times in all.
	bool waitFor(const std::string &what, int times = 1, std::chrono::milliseconds bound = kWaitBound)
	{
		std::unique_lock lock(mutex);
		return changed.wait_for(lock, bound, [&] { return countLocked(what) >= times; });
	}

	int count(const std::string &what)
	{
		std::lock_guard lock(mutex);
		return countLocked(what);
	}

	std::vector<std::string> all()
	{
		std::lock_guard lock(mutex);
		return events;
	}

private:
	int countLocked(const std::string &what) const
	{
		int n = 0;
		for (const std::string &event : events) {
			n += event == what ? 1 : 0;
		}
		return n;
	}

	std::mutex mutex;
	std::condition_variable changed;
	std::vector<std::string> events;
};

class ClientObserver final : public qxrtc::IRtcClientObserver {
public:
	void onLoginSuccess() override { heard.note("login-success"); }
	void onLoginFailed() override { heard.note("login-failed"); }
	void onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> room) override
	{
		{
			std::lock_guard lock(mutex);
			rooms.push_back(std::move(room));
		}
		heard.note("create-room-success");
	}
	void onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) override { heard.note("room-invitation"); }
	void onCreateRoomFailed(int32_t code, const std::string &message) override
	{
		{
			std::lock_guard lock(mutex);
			failures.emplace_back(code, message);
		}
		heard.note("create-room-failed");
	}

	qxrtc::CountedRef<qxrtc::IRoom> takeRoom()
	{
		std::lock_guard lock(mutex);
		if (rooms.empty()) {
			return nullptr;
		}
		qxrtc::CountedRef<qxrtc::IRoom> room = std::move(rooms.front());
		rooms.erase(rooms.begin());
		return room;
	}

	Heard heard;
	std::mutex mutex;
	std::vector<qxrtc::CountedRef<qxrtc::IRoom>> rooms;
	std::vector<std::pair<int32_t, std::string>> failures;
};

class RoomObserver final : public qxrtc::IRoomObserver {
public:
	void onRemoteStreamAdded(qxrtc::CountedRef<qxrtc::IRemoteStream>) override
	{
		heard.note("remote-stream-added");
	}
	void onRemoteStreamRemoved(qxrtc::CountedRef<qxrtc::IRemoteStream>) override
	{
		heard.note("remote-stream-removed");
	}
	void onRemoteStreamUpdated(qxrtc::CountedRef<qxrtc::IRemoteStream>) override
	{
		heard.note("remote-stream-updated");
	}
	void onParticipantJoined(qxrtc::CountedRef<qxrtc::IParticipant>) override { heard.note("participant-joined"); }
	void onParticipantLeft(qxrtc::CountedRef<qxrtc::IParticipant>) override { heard.note("participant-left"); }
	void onParticipantUpdated(qxrtc::CountedRef<qxrtc::IParticipant>) override
	{
		heard.note("participant-updated");
	}
	void onConnectionInterrupted() override { heard.note("interrupted"); }
	void onConnectionRestored() override { heard.note("restored"); }
	void onJoinRoomSuccess() override
	{
		atSuccess = janusStats();
		heard.note("join-success");
	}
	void onJoinRoomFailed() override { heard.note("join-failed"); }
	void onLeaveRoomSuccess() override { heard.note("leave-success"); }

	Heard heard;
	// The library's counts at the moment the join succeeded; written before "join-success" is
	// noted, so read it after waiting for that.
	QxrtcJanusStats atSuccess{};
};

// The client record a publisher gives, pointed at the sandbox's Janus (or at `port`).
inline qxrtc::RtcClientConfig clientConfig(qxrtc::IRtcClientObserver *observer, const std::string &logPath,
					   int16_t port = 0)
{
	return qxrtc::RtcClientConfig{
	    .observer = observer,
	    .appId = "demo5",
	    .serverHost = environmentOr("QX_JANUS_HOST", "127.0.0.1"),
	    .serverPort = port ? port : static_cast<int16_t>(std::stoi(environmentOr("QX_JANUS_WS_PORT", "2000"))),
	    .tlsMode = "no-tls",
	    .clientType = "obs_win",
	    .logLevel = 0,
	    .logPath = logPath,
	    .logFileSizeLimit = int64_t{1} << 30,
	};
}

// Pushes test media into a local stream from two threads, as a host's media threads do:
// video at 30 fps (I420 or NV12), audio in blocks of 1024 samples at 48 kHz, timestamps of one clock.
class MediaPusher {
public:
	explicit MediaPusher(qxrtc::CountedRef<qxrtc::ILocalStream> target, int32_t format = qxrtc::kVideoFormatI420)
	    : stream(std::move(target))
	{
		const auto start = std::chrono::steady_clock::now();
		const auto stamp = [start] {
			return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
							 std::chrono::steady_clock::now() - start)
							 .count()) +
			       1'000'000'000ull;
		};
		video = std::thread([this, stamp, format] {
			while (!stopping.load()) {
				const RtcVideoFrame frame =
				    format == qxrtc::kVideoFormatNV12 ? records.nv12(stamp()) : records.i420(stamp());
				stream->pushVideoFrame(&frame);
				std::this_thread::sleep_for(std::chrono::milliseconds(33));
			}
		});
		audio = std::thread([this, stamp] {
			while (!stopping.load()) {
				const RtcAudioFrame block = records.audio(stamp());
				stream->pushAudioFrame(&block);
				std::this_thread::sleep_for(std::chrono::microseconds(21333));
			}
		});
	}
	MediaPusher(const MediaPusher &) = delete;
	MediaPusher &operator=(const MediaPusher &) = delete;
	~MediaPusher() { stop(); }

	void stop()
	{
		stopping.store(true);
		if (video.joinable()) {
			video.join();
		}
		if (audio.joinable()) {
			audio.join();
		}
	}

private:
	qxrtc::CountedRef<qxrtc::ILocalStream> stream;
	MediaRecords records;
	std::atomic<bool> stopping{false};
	std::thread video;
	std::thread audio;
};

// A session of the test's own with Janus's VideoRoom, to ask what Janus sees.
class JanusProbe {
public:
	JanusProbe()
	{
		loop.run([this] {
			connection = std::make_unique<qxrtc_janus::JanusConnection>(loop.context(),
										    qxrtc_janus::ConnectionEvents{});
		});
	}
	~JanusProbe()
	{
		loop.run([this] { connection.reset(); });
	}

	// Connects, creates a session and attaches to the VideoRoom; false if Janus does not answer.
	bool open()
	{
		const std::string url = "ws://" + environmentOr("QX_JANUS_HOST", "127.0.0.1") + ":" +
					environmentOr("QX_JANUS_WS_PORT", "2000") + "/";
		qxrtc_janus::Reply reply =
		    call([&](const qxrtc_janus::ReplyCallback &done) { connection->connect(url, done); });
		if (!reply.ok()) {
			return false;
		}
		reply = call([&](const qxrtc_janus::ReplyCallback &done) { connection->createSession(done); });
		if (!reply.ok()) {
			return false;
		}
		reply = call([&](const qxrtc_janus::ReplyCallback &done) {
			connection->attach("janus.plugin.videoroom", "probe",
					   [this, done](const qxrtc_janus::Reply &attached, qxrtc_janus::HandleId id) {
						   handle = id;
						   done(attached);
					   });
		});
		return reply.ok();
	}

	// A synchronous VideoRoom request (create, listparticipants, destroy, ...).
	qxrtc_janus::Reply request(nlohmann::json body)
	{
		return call([&](const qxrtc_janus::ReplyCallback &done) {
			connection->sendMessage(handle, body, std::nullopt, done);
		});
	}

	// The participants of `room` that publish.
	int publishers(const std::string &room)
	{
		const qxrtc_janus::Reply reply = request({{"request", "listparticipants"}, {"room", room}});
		int count = 0;
		for (const nlohmann::json &participant : reply.data.value("participants", nlohmann::json::array())) {
			count += participant.value("publisher", false) ? 1 : 0;
		}
		return count;
	}

private:
	qxrtc_janus::Reply call(const std::function<void(const qxrtc_janus::ReplyCallback &)> &send)
	{
		const std::optional<qxrtc_janus::Reply> reply = loop.await<qxrtc_janus::Reply>(
		    [&](std::function<void(qxrtc_janus::Reply)> answer) {
			    send([answer](const qxrtc_janus::Reply &got) { answer(got); });
		    },
		    kWaitBound);
		if (!reply) {
			qxrtc_janus::Reply timedOut;
			timedOut.errorCode = qxrtc_janus::kErrorTimeout;
			return timedOut;
		}
		return *reply;
	}

	qxrtc_glib::MainLoop loop;
	std::unique_ptr<qxrtc_janus::JanusConnection> connection;
	qxrtc_janus::HandleId handle = 0;
};

} // namespace qxtest
