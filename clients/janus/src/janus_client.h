#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "qxrtc/rtc_client.h"
#include "janus_room.h"
#include "session.h"

namespace qxrtc_janus {

// The process-wide IRtcClient over Janus.
//
// `initialize` keeps the address (ws:// for TLS mode "no-tls", else wss://) and makes no
// traffic. `login` opens a session of its own and attaches it to the VideoRoom; the room
// that `createRoom` makes next takes that session over, so several publishers that take
// turns each get theirs. The state of a login lives on the main loop thread.
//
// Each request of a login and of a room creation waits the step timeout plus a margin
// (janus_settings.h). A failed login leaves its reason for qxrtc_failure_detail on this
// client before `onLoginFailed` is told; the next login forgets it. A room is created for
// QX_JANUS_ROOM_PUBLISHERS publishers; Janus's 427 (the room exists) counts as created.
class Client final : public qxrtc::IRtcClient {
public:
	int32_t initialize(const qxrtc::RtcClientConfig *config) override;
	int32_t login(const std::string &userId, const std::string &token) override;
	int32_t createRoom(const qxrtc::RoomConfig *config) override;
	qxrtc::CountedRef<qxrtc::ILocalStream> createLocalStream() override;
	void log(int32_t level, const std::string &text) override;

private:
	using ClientNotice = void (qxrtc::IRtcClientObserver::*)();
	void notify(ClientNotice notice);
	void notifyCreateRoomFailed(int32_t code, std::string message);
	void notifyRoom(std::shared_ptr<RoomCore> core);

	void doLogin(const std::string &url, const std::string &userId);
	void doCreateRoom(const std::string &name, const std::string &label);

	qxrtc::IRtcClientObserver *observer = nullptr; // guarded by the notifier's lock

	std::mutex mutex;
	// Guarded by `mutex`.
	std::string baseUrl;
	std::weak_ptr<RoomCore> lastRoom; // the room a new local stream is for

	std::shared_ptr<Session> loggedIn; // main loop thread: the session of the last login
};

} // namespace qxrtc_janus
