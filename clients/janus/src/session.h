#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "janus_events.h"
#include "qxrtc_janus/janus_connection.h"

namespace qxrtc_janus {

// One event of the session as its room hears it, classified (janus_events.h). The pointers
// are valid during the call only; texts are as they came, not yet cleaned.
struct SessionEvent {
	JanusEvent kind = JanusEvent::kOtherPluginEvent;
	// A hangup's reason, or why the WebSocket ended or the silence began.
	std::string text{};
	// kParticipants, kRemoved: the VideoRoom's data.
	const nlohmann::json *data = nullptr;
	// kTrickle.
	const RemoteCandidate *candidate = nullptr;
	// kSlowlink.
	const Slowlink *slowlink = nullptr;
	// kMediaReceiving, kMediaMissing: of the video (else the audio).
	bool video = false;
};

// What a room hears of the Janus session it owns, on the main loop thread: the events of the
// session's VideoRoom handle (of that handle only) and of the WebSocket.
class SessionListener {
public:
	virtual void onSessionEvent(const SessionEvent &event) = 0;

protected:
	~SessionListener() = default;
};

// What a login makes: one WebSocket to Janus, a session on it and a handle attached to the
// VideoRoom plugin. The room made with it takes it over. Main loop thread only.
//
// Every request of the login, and those the client and the room make on the session for a
// room creation and a join, wait `requestDeadline()`: the step timeout of the start this
// login is for, plus a margin (janus_settings.h).
class Session : public std::enable_shared_from_this<Session> {
public:
	static std::shared_ptr<Session> make(std::string url, std::string userId);

	std::chrono::milliseconds requestDeadline() const { return deadline; }

	// Connects, creates the session and attaches the handle. `done` hears an empty string,
	// or what failed (cleaned) with the code of the reply that failed (connection.h's Reply).
	void open(std::function<void(const std::string &failure, int code)> done);

	JanusConnection &connection() { return *janus; }
	HandleId handle() const { return pluginHandle; }
	const std::string &userId() const { return user; }
	bool usable() const { return pluginHandle != 0 && janus->connected(); }

	void setListener(std::weak_ptr<SessionListener> listener);

	// Detaches the handle, destroys the session and closes the WebSocket, each step going on
	// without the answer of the one before after a short while; `done` follows.
	void end(std::function<void()> done);
	// Closes the WebSocket at once.
	void close();

private:
	Session(std::string url, std::string userId);

	const std::string address;
	const std::string user;
	const std::chrono::milliseconds deadline;
	std::unique_ptr<JanusConnection> janus;
	HandleId pluginHandle = 0;
	std::weak_ptr<SessionListener> heard;
};

} // namespace qxrtc_janus
