#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qxrtc_janus/janus_connection.h"

namespace qxrtc_janus {

// What a room hears of the Janus session it owns, on the main loop thread: the events of the
// session's VideoRoom handle (connection.h's ConnectionEvents, of that handle only) and of
// the WebSocket. Texts are Janus's as they came, not yet cleaned.
class SessionListener {
public:
	virtual void onPluginEvent(const nlohmann::json &data) = 0;
	virtual void onWebrtcUp() = 0;
	virtual void onMedia(const std::string &type, bool receiving) = 0;
	virtual void onHangup(const std::string &reason) = 0;
	virtual void onTrickle(const RemoteCandidate &candidate) = 0;
	virtual void onSlowlink(const Slowlink &slowlink) = 0;
	// Janus stopped answering on the open WebSocket, or answers again.
	virtual void onSilence(bool silent, const std::string &why) = 0;
	// Janus detached the handle: the room is gone for this session.
	virtual void onDetached() = 0;
	// The WebSocket ended or Janus timed the session out: nothing more comes.
	virtual void onConnectionLost(const std::string &why) = 0;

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
