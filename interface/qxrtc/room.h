#pragma once

#include <cstdint>
#include <string>

#include "counted_ref.h"
#include "room_config.h"

namespace qxrtc {

// A remote participant's stream, carried by room notifications that a publisher ignores.
class IRemoteStream : public ICounted {
public:
	virtual const std::string &streamId() const = 0;

protected:
	~IRemoteStream() = default;
};

// A remote participant, carried by room notifications that a publisher ignores.
class IParticipant : public ICounted {
public:
	virtual const std::string &userId() const = 0;

protected:
	~IParticipant() = default;
};

// Receives a room's notifications, on the library's own threads, never inside a call
// into the library. Counted arguments are owned by the receiver.
class IRoomObserver {
public:
	virtual void onRemoteStreamAdded(CountedRef<IRemoteStream> stream) = 0;
	virtual void onRemoteStreamRemoved(CountedRef<IRemoteStream> stream) = 0;
	virtual void onRemoteStreamUpdated(CountedRef<IRemoteStream> stream) = 0;
	virtual void onParticipantJoined(CountedRef<IParticipant> participant) = 0;
	virtual void onParticipantLeft(CountedRef<IParticipant> participant) = 0;
	virtual void onParticipantUpdated(CountedRef<IParticipant> participant) = 0;
	virtual void onConnectionInterrupted() = 0;
	virtual void onConnectionRestored() = 0;
	virtual void onJoinRoomSuccess() = 0;
	virtual void onJoinRoomFailed() = 0;
	virtual void onLeaveRoomSuccess() = 0;
	virtual ~IRoomObserver() = default;
};

// A room of the service. Counted.
//
// `join` and `leave` answer later through the observer set with `setObserver`.
// `setObserver` replaces the observer: when it returns, no notification to the old one
// is in progress and none will start. A null observer withdraws it.
class IRoom : public ICounted {
public:
	virtual void setObserver(IRoomObserver *observer) = 0;
	virtual int32_t join(const JoinList &publishOptions, const JoinList &subscribeOptions) = 0;
	virtual int32_t leave(bool stopPublishing) = 0;
	virtual int32_t startPublishing() = 0;
	virtual int32_t setVideoProfile(int32_t width, int32_t height, int32_t fps) = 0;
	// The room's conference id; valid while the caller holds a reference.
	virtual const std::string &roomId() const = 0;

protected:
	~IRoom() = default;
};

} // namespace qxrtc
