#pragma once

#include <cstdint>
#include <string>

#include "counted_ref.h"
#include "local_stream.h"
#include "room.h"
#include "room_config.h"
#include "rtc_client_config.h"

#if defined(QXRTC_BUILDING_LIBRARY)
#define QXRTC_API __attribute__((visibility("default")))
#else
#define QXRTC_API
#endif

namespace qxrtc {

// Receives the client's notifications, on the library's own threads, never inside a call
// into the library. Counted arguments are owned by the receiver.
class IRtcClientObserver {
public:
	virtual void onLoginSuccess() = 0;
	virtual void onLoginFailed() = 0;
	virtual void onCreateRoomSuccess(CountedRef<IRoom> room) = 0;
	virtual void onRoomInvitation(CountedRef<IRoom> room) = 0;
	virtual void onCreateRoomFailed(int32_t code, const std::string &message) = 0;
	virtual ~IRtcClientObserver() = default;
};

// The process-wide client. It is never destroyed: its threads let the process exit while
// it is alive.
//
// `initialize` answers at once (0 is success) and names the observer of the later
// notifications, replacing the one named before: when it returns, no notification to the
// old observer is in progress and none will start. `login` and `createRoom` answer later
// through the observer named last.
class IRtcClient {
public:
	virtual int32_t initialize(const RtcClientConfig *config) = 0;
	virtual int32_t login(const std::string &userId, const std::string &token) = 0;
	virtual int32_t createRoom(const RoomConfig *config) = 0;
	virtual CountedRef<ILocalStream> createLocalStream() = 0;
	// Appends a line to the library's log; levels 1 (progress) to 3 (errors).
	virtual void log(int32_t level, const std::string &text) = 0;

protected:
	~IRtcClient() = default;
};

// The library's factory; null when no client can be made.
QXRTC_API IRtcClient *createQxrtcClient();

} // namespace qxrtc
