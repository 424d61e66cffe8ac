#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "publisher/library_failure_detail.h"
#include "qxrtc/counted_ref.h"
#include "qxrtc/local_stream.h"
#include "qxrtc/room.h"
#include "qxrtc/room_config.h"

// The timers the publish state machine asks for. The first three share one slot: arming one
// of them replaces whichever of them was armed.
enum class PublishTimer {
	kStep,        // a login, room creation, join or leave awaits its answer
	kTurnWait,    // a start waits for the client's turn
	kLateAnswer,  // a timed-out login or room creation keeps the turn for its answer
	kRestoration, // a lost connection awaits its restoration
};

// What the run publishes, handed to the machine with each start.
struct PublishMedia {
	int32_t width = 0;
	int32_t height = 0;
	int32_t fps = 0;
	int32_t audioSampleRate = 0;
	int32_t audioChannels = 0;
};

// Everything the publish state machine does outside itself (publish_state_machine.h): the
// client library's calls, the client's turn, the local stream's hand-over, timers, the
// listener and the log. The machine calls these from its own operations only, one at a time,
// on whatever thread drives it; none of them may call back into the machine.
class PublishEffects {
public:
	virtual ~PublishEffects() = default;

	// Whether the process-wide client exists. Without it every client call below is skipped
	// by the machine, and log lines go nowhere.
	virtual bool hasClient() const = 0;

	// The client's calls. `initializeClient` names the publisher as the client's observer and
	// gives the library's result (0 accepted).
	virtual int32_t initializeClient() = 0;
	virtual void logIn(const std::string &userId, const std::string &token) = 0;
	virtual void createRoom(const qxrtc::RoomConfig &config) = 0;
	// A new local stream of the client, or none.
	virtual qxrtc::CountedRef<qxrtc::ILocalStream> createLocalStream() = 0;
	// The library's reason for the client's last failed login, if it gives one.
	virtual std::optional<LibraryFailure> loginFailure() = 0;

	// The room's calls. `observeRoom` makes the publisher the room's observer; `letGoOfRoom`
	// withdraws it as such and releases `room`, if there is one.
	virtual void observeRoom(qxrtc::IRoom &room) = 0;
	virtual void letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &room) = 0;
	virtual void joinRoom(qxrtc::IRoom &room) = 0;
	virtual void leaveRoom(qxrtc::IRoom &room) = 0;
	// Starts publishing `media` into the joined `room`.
	virtual void startPublishing(qxrtc::IRoom &room, const PublishMedia &media) = 0;
	// The room's id as the library gives it: outside text.
	virtual std::string roomIdOf(qxrtc::IRoom &room) = 0;
	// The library's reason for `room`'s last failed join, if it gives one.
	virtual std::optional<LibraryFailure> joinFailure(qxrtc::IRoom &room) = 0;

	// Sets `stream` up for `media` and hands it to the media path, or takes the stream there
	// away when `stream` is empty.
	virtual void handOverStream(qxrtc::CountedRef<qxrtc::ILocalStream> stream, const PublishMedia &media) = 0;

	// The client's turn (client_turn.h). `requestTurn` is true when granted at once; otherwise
	// the machine's `onTurnGranted` is to be called when the turn comes.
	virtual bool requestTurn() = 0;
	virtual bool holdsTurn() = 0;
	virtual void releaseTurn() = 0;

	// Asks for `timer` to fire once after `ms`, replacing an earlier request for it; the
	// machine's `onTimer` is to be called then. A disarmed timer never fires.
	virtual void armTimer(PublishTimer timer, int ms) = 0;
	virtual void disarmTimer(PublishTimer timer) = 0;

	// The listener's calls, with texts that are fit to be shown.
	virtual void reportRoomCreated(const std::string &roomId) = 0;
	virtual void reportResult(int32_t code, const std::string &roomId, const std::string &detail) = 0;
	virtual void reportConnectionInterrupted(const std::string &roomId) = 0;
	virtual void reportConnectionRestored(const std::string &roomId) = 0;

	// A line in the client library's log, at `level` (1 info, 2 warning, 3 error).
	virtual void log(int32_t level, const std::string &text) = 0;
};
