#pragma once

#include <cstdint>
#include <string>

// How a publisher reports to its owner. Every call comes on the publisher's worker
// thread. Nothing is ever deleted through this interface.
class QxrtcPublisherListener {
public:
	// A room was created; `conferenceId` is its id.
	virtual void onRoomCreated(const std::string &conferenceId) = 0;
	// The outcome of one publishing run: 0 joined and publishing, 1 login failed,
	// 2 room creation failed, 3 join failed. `detail` is empty.
	virtual void onPublishResult(int32_t code, const std::string &conferenceId, const std::string &detail) = 0;
	virtual void onReservedA() = 0;
	virtual void onReservedB() = 0;
	virtual void onLog(const std::string &message) = 0;

protected:
	~QxrtcPublisherListener() = default;
};
