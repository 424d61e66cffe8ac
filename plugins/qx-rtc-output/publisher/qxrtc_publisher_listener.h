#pragma once

#include <cstdint>
#include <string>

// The outcome of one publishing run, as `onPublishResult` reports it.
enum PublishResult : int32_t {
	PublishResult_Publishing = 0,
	PublishResult_Login_Failed = 1,
	PublishResult_Create_Room_Failed = 2,
	PublishResult_Join_Room_Failed = 3,
	// A run that published lost its connection and it was not restored within the step
	// timeout. It follows that run's Publishing; nothing more comes of the run.
	PublishResult_Connection_Lost = 4,
};

// How a publisher reports to its owner. Every call comes on the publisher's worker
// thread, never once the publisher's destruction has begun. Nothing is ever deleted through
// this interface.
class QxrtcPublisherListener {
public:
	// A room was created; `conferenceId` is its id. The client's turn is still held meanwhile
	// (client_turn.h): a listener that waits here holds up the other publishers' logins.
	virtual void onRoomCreated(const std::string &conferenceId) = 0;
	// The outcome of one publishing run, a PublishResult. `conferenceId` is this run's room,
	// or empty when the run failed before it had one. `detail` is empty on success, and
	// otherwise says why, for people: the library's code and message where it gave them. Both
	// are on one line and bounded (qx_text::clean) where they came from the library.
	virtual void onPublishResult(int32_t code, const std::string &conferenceId, const std::string &detail) = 0;
	virtual void onReservedA() = 0;
	virtual void onReservedB() = 0;
	virtual void onLog(const std::string &message) = 0;
	// The room `conferenceId` of a run that publishes (its Publishing was reported) lost its
	// connection to the service. Heard once per loss, and only until the host stops the run:
	// then comes `onConnectionRestored`, or the run's Connection_Lost once the step timeout
	// has passed, or nothing when the host stops the run or destroys the publisher first.
	virtual void onConnectionInterrupted(const std::string &conferenceId) = 0;
	// The connection of that room is back in time; the run publishes on, and a later loss
	// is heard and timed anew. Never after the host stopped the run.
	virtual void onConnectionRestored(const std::string &conferenceId) = 0;

protected:
	~QxrtcPublisherListener() = default;
};
