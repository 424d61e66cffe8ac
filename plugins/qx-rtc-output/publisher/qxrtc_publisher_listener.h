#pragma once

#include <cstdint>
#include <string>

// The outcome of one publishing run, as `onPublishResult` reports it.
enum PublishResult : int32_t {
	PublishResult_Publishing = 0,
	PublishResult_Login_Failed = 1,
	PublishResult_Create_Room_Failed = 2,
	PublishResult_Join_Room_Failed = 3,
};

// How a publisher reports to its owner. Every call comes on the publisher's worker
// thread. Nothing is ever deleted through this interface.
class QxrtcPublisherListener {
public:
	// A room was created; `conferenceId` is its id.
	virtual void onRoomCreated(const std::string &conferenceId) = 0;
	// The outcome of one publishing run, a PublishResult. `detail` is empty on success, and
	// otherwise says why, for people: the library's code and message where it gave them.
	virtual void onPublishResult(int32_t code, const std::string &conferenceId, const std::string &detail) = 0;
	virtual void onReservedA() = 0;
	virtual void onReservedB() = 0;
	virtual void onLog(const std::string &message) = 0;

protected:
	~QxrtcPublisherListener() = default;
};
