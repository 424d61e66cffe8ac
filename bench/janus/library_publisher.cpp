/*
 * Drives the client library through one publishing session and turns its asynchronous callbacks
 * into calls that block. The observers note each callback by name, and the calling thread waits
 * for the name it needs, with a bound against hangs. The order is open(), then the feed's pushes,
 * then publish(), then leave(), which the destructor repeats if it is still due. Arrival of media
 * is judged by the library's process-wide counters instead of by a callback.
 */
#include "library_publisher.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace qxbench {
namespace {

// A guard against a hang, never a timing expectation.
constexpr std::chrono::seconds kWaitBound{30};

std::string environmentOr(const char *name, const char *fallback)
{
	const char *value = std::getenv(name);
	return value && *value ? value : fallback;
}

} // namespace

QxrtcJanusStats janusStats()
{
	QxrtcJanusStats stats{};
	// The library is told the struct's size before it fills it in.
	stats.structSize = sizeof(stats);
	qxrtc_janus_stats(&stats);
	return stats;
}

void Events::note(const std::string &what)
{
	std::lock_guard lock(mutex);
	// Notes are kept for the life of the object, so an event that comes before its waitFor() is
	// not lost.
	noted.push_back(what);
	changed.notify_all();
}

// Counts every note of `what` since the object was made, not since the call: to wait for a second
// occurrence, `times` must be 2. False once the bound has passed.
bool Events::waitFor(const std::string &what, int times)
{
	std::unique_lock lock(mutex);
	return changed.wait_for(lock, kWaitBound,
				[&] { return std::count(noted.begin(), noted.end(), what) >= times; });
}

// Hands the created room from the library's callback to the thread in open().
class LibraryPublisher::ClientObserver final : public qxrtc::IRtcClientObserver {
public:
	void onLoginSuccess() override { events.note("login-success"); }
	void onLoginFailed() override { events.note("login-failed"); }
	void onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> made) override
	{
		{
			std::lock_guard lock(mutex);
			room = std::move(made);
		}
		// Noted only after the room is stored, because open() takes the room as soon as it sees
		// this event. The inner scope releases the room's mutex first, so the two locks are not
		// nested.
		events.note("create-room-success");
	}
	void onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) override {}
	void onCreateRoomFailed(int32_t, const std::string &) override { events.note("create-room-failed"); }

	qxrtc::CountedRef<qxrtc::IRoom> takeRoom()
	{
		std::lock_guard lock(mutex);
		return std::move(room);
	}

	Events events;

private:
	std::mutex mutex;
	qxrtc::CountedRef<qxrtc::IRoom> room; // guarded by `mutex`
};

// Only the connection, join and leave events are noted; remote streams and participants don't
// matter to a side that just sends.
class LibraryPublisher::RoomObserver final : public qxrtc::IRoomObserver {
public:
	void onRemoteStreamAdded(qxrtc::CountedRef<qxrtc::IRemoteStream>) override {}
	void onRemoteStreamRemoved(qxrtc::CountedRef<qxrtc::IRemoteStream>) override {}
	void onRemoteStreamUpdated(qxrtc::CountedRef<qxrtc::IRemoteStream>) override {}
	void onParticipantJoined(qxrtc::CountedRef<qxrtc::IParticipant>) override {}
	void onParticipantLeft(qxrtc::CountedRef<qxrtc::IParticipant>) override {}
	void onParticipantUpdated(qxrtc::CountedRef<qxrtc::IParticipant>) override {}
	void onConnectionInterrupted() override { events.note("interrupted"); }
	void onConnectionRestored() override {}
	void onJoinRoomSuccess() override { events.note("join-success"); }
	void onJoinRoomFailed() override { events.note("join-failed"); }
	void onLeaveRoomSuccess() override { events.note("leave-success"); }

	Events events;
};

LibraryPublisher::LibraryPublisher()
    : clientObserver(std::make_unique<ClientObserver>()), roomObserver(std::make_unique<RoomObserver>()),
      client(qxrtc::createQxrtcClient())
{
	// Kept as a member because the destructor initializes the client again from a copy of it.
	config = qxrtc::RtcClientConfig{
	    .observer = clientObserver.get(),
	    .appId = "qx-janus-benchmark",
	    .serverHost = environmentOr("QX_JANUS_HOST", "127.0.0.1"),
	    .serverPort = static_cast<int16_t>(std::stoi(environmentOr("QX_JANUS_WS_PORT", "2000"))),
	    .tlsMode = "no-tls",
	    .clientType = "obs_win",
	    .logLevel = 1,
	    .logPath = (std::filesystem::current_path() / "media.log").string(),
	    .logFileSizeLimit = int64_t{1} << 30,
	};
	// A null client is reported later, by open(), as a constructor has no result to return.
	if (client) {
		client->initialize(&config);
	}
}

LibraryPublisher::~LibraryPublisher()
{
	// Leaving comes first, while the room observer is still attached, since leave() waits for its
	// "leave-success". Only then are the observer, the room and the stream let go.
	leave();
	if (room) {
		room->setObserver(nullptr);
	}
	room.reset();
	localStream.reset();
	if (client) {
		qxrtc::RtcClientConfig withdrawn = config;
		// The client was given a raw pointer to an observer that dies with this object, so the
		// same settings are passed again with none.
		withdrawn.observer = nullptr;
		client->initialize(&withdrawn);
	}
}

bool LibraryPublisher::open(const std::string &name)
{
	if (!client) {
		failure = "no client library";
		return false;
	}
	client->login("bench-publisher", "bench-token");
	if (!clientObserver->events.waitFor("login-success")) {
		failure = "the login failed (is Janus there?)";
		return false;
	}
	const qxrtc::RoomConfig roomConfig{
	    .roomName = name,
	    .roomLabel = "qx-janus-benchmark",
	    .roomFlag = false,
	    .roomKind = 1,
	    .serviceAddress = "qxrtc://127.0.0.1:2000/bench",
	    .closingFlags = {false, true},
	};
	client->createRoom(&roomConfig);
	// The room is taken only after the event was seen; an empty reference fails as well.
	if (!clientObserver->events.waitFor("create-room-success") || !(room = clientObserver->takeRoom())) {
		failure = "room " + name + " was not made";
		return false;
	}
	room->setObserver(roomObserver.get());
	localStream = client->createLocalStream();
	if (!localStream) {
		failure = "no local stream";
		return false;
	}
	localStream->enableTracks(true, true);
	localStream->setAudioFormat(true, 48000, 2);
	return true;
}

// Needs a successful open(), as `room` is used unchecked, and frames already being pushed, or
// there is no media for Janus to receive.
bool LibraryPublisher::publish(int32_t width, int32_t height, int32_t fps)
{
	// The count covers the whole process, so earlier publishers may have raised it; only the rise
	// from here on matters.
	mediaBefore = janusStats().mediaReceiving;
	room->setVideoProfile(width, height, fps);
	room->join({}, {});
	if (!roomObserver->events.waitFor("join-success")) {
		failure = "the join of " + room->roomId() + " failed";
		return false;
	}
	// Set before the media wait, so that a timeout there still leads to a proper leave. After a
	// failed join it stays false and leave() does nothing.
	joined = true;
	room->startPublishing();
	const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
	// Polls until the count is two above the baseline: from 4, the wait ends at 6.
	while (janusStats().mediaReceiving < mediaBefore + 2) {
		if (std::chrono::steady_clock::now() > deadline) {
			failure = "Janus received no media";
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

void LibraryPublisher::leave()
{
	if (!joined) {
		return;
	}
	// Cleared first, so the destructor's call after an explicit leave() returns at once.
	joined = false;
	room->leave(true);
	// The result is ignored: without an answer, teardown goes on after the bound.
	roomObserver->events.waitFor("leave-success");
}

} // namespace qxbench
