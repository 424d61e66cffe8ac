#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qxrtc/rtc_client.h"
#include "qxrtc_janus/janus_stats.h"

namespace qxbench {

// The library's figures now.
QxrtcJanusStats janusStats();

// Waits for named events that observers note from the library's notification thread.
class Events {
public:
	void note(const std::string &what);
	// True once `what` has been noted `times` times in all (false after the hang guard).
	bool waitFor(const std::string &what, int times = 1);

private:
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<std::string> noted; // guarded by `mutex`
};

// One publisher's run through the client library, as the output drives it: login, a room, a
// local stream, the join (which publishes what the stream is pushed meanwhile) until Janus
// receives both tracks, and the leave. Talks to
// the Janus of the sandbox it runs in (QX_JANUS_HOST, QX_JANUS_WS_PORT).
class LibraryPublisher {
public:
	LibraryPublisher();
	LibraryPublisher(const LibraryPublisher &) = delete;
	LibraryPublisher &operator=(const LibraryPublisher &) = delete;
	// Leaves the room when publishing.
	~LibraryPublisher();

	// Logs in, makes room `name` and the stream. False, with `error()`, when a step fails.
	bool open(const std::string &name);
	// Joins the room, publishing at `width` x `height`, `fps`; true once Janus says it
	// receives audio and video (the pushes must have begun).
	bool publish(int32_t width, int32_t height, int32_t fps);
	void leave();

	qxrtc::ILocalStream &stream() { return *localStream; }
	const std::string &error() const { return failure; }

private:
	class ClientObserver;
	class RoomObserver;

	std::unique_ptr<ClientObserver> clientObserver;
	std::unique_ptr<RoomObserver> roomObserver;
	qxrtc::IRtcClient *client = nullptr;
	qxrtc::RtcClientConfig config{};
	qxrtc::CountedRef<qxrtc::IRoom> room;
	qxrtc::CountedRef<qxrtc::ILocalStream> localStream;
	int64_t mediaBefore = 0;
	bool joined = false;
	std::string failure;
};

} // namespace qxbench
