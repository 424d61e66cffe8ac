#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "publisher/publisher_state.h"
#include "publisher/qxrtc_publisher_listener.h"
#include "publisher/stream_hand_over.h"
#include "qxrtc/rtc_client.h"

namespace kelp {
class IOService;
}

class QXRtcPublisherTestPeer;

// Publishes one output's media into a room of the RTC service.
//
// The publisher owns a worker thread. Every call it makes into the client library runs there,
// except the frame pushes (on the caller's thread) and the destructor's (on the destroying
// thread). The client library's notifications reach it through its two observer faces, which
// only post a task to the worker; the worker runs those tasks, `start` and `stop` one at a
// time, and drives the publish state machine (log in, create the room, join, publish, leave).
// Outcomes reach the listener on the worker: `onRoomCreated`, then one `onPublishResult` per
// run with code 0 (publishing), 1 (login failed), 2 (room not created, also when the library
// reports a room but hands over none) or 3 (join failed, also when the library gives no local
// stream, in which case no join is asked for).
//
// Observers: a room that the publisher lets go (left, replaced by the next run's room, or
// released by the destructor) is first told to drop the publisher as its observer. The
// destructor, once the worker has stopped, does the same for the client when this publisher
// is the observer the client was given last: the interface's one call that names the client's
// observer is `initialize`, so the client is initialised once more with the configuration of
// the last start, naming an immortal observer that does nothing (client_observer.h). A library
// in this publisher's place thus sees one more `initialize` when a publisher goes.
//
// Threads:
// - construction, destruction, `configureMedia`, `start` and `stop` on the owner's thread, one
//   at a time; `start`, `stop`, construction and destruction wait for the worker.
// - `pushAudioFrame` and `pushVideoFrame` on any threads, concurrently with everything but
//   destruction; they take no lock, allocate nothing and never wait for the worker.
// - the observer operations on the client library's threads, at any time.
//
// Once the destructor has begun, no notification of the client or of a room reaches this
// publisher's handlers, and none touches it after it has returned.
class QXRtcPublisher : public qxrtc::IRtcClientObserver, public qxrtc::IRoomObserver {
public:
	// Starts the worker and, on it, makes the process-wide client if there is none yet.
	// `listener` is not owned and may be null.
	explicit QXRtcPublisher(QxrtcPublisherListener *listener);
	~QXRtcPublisher() override;

	QXRtcPublisher(const QXRtcPublisher &) = delete;
	QXRtcPublisher &operator=(const QXRtcPublisher &) = delete;

	// Stores the media parameters for the next `start`, which checks them. Always true.
	bool configureMedia(int32_t width, int32_t height, int32_t fps, int32_t audioSampleRate, int32_t audioChannels);

	// Configures the client and begins a publishing run, on the worker. False, with nothing
	// reported to the listener, when there is no client, a media parameter is 0, or the client
	// refuses its configuration. True otherwise, also when the state machine refuses the run.
	bool start(const std::string &loginPin, const std::string &clientToken, const std::string &liveId,
		   const std::string &serviceAddress);

	// Leaves the room when it was joined (or its join failed); the leave completes later.
	void stop();

	// Hands `frame` to the local stream on the calling thread; dropped when there is no stream
	// yet or `frame` is null. The frame is read during the call only. Inline: they sit on the
	// host's media threads, once per frame.
	void pushAudioFrame(const RtcAudioFrame *frame)
	{
		if (frame) {
			localStream.pushAudioFrame(frame);
		}
	}
	void pushVideoFrame(const RtcVideoFrame *frame)
	{
		if (frame) {
			localStream.pushVideoFrame(frame);
		}
	}

	// qxrtc::IRtcClientObserver: post to the worker; ignored notifications release their ref.
	void onLoginSuccess() override;
	void onLoginFailed() override;
	void onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom) override;
	void onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom> invitedRoom) override;
	void onCreateRoomFailed(int32_t code, const std::string &message) override;

	// qxrtc::IRoomObserver: the same.
	void onRemoteStreamAdded(qxrtc::CountedRef<qxrtc::IRemoteStream> stream) override;
	void onRemoteStreamRemoved(qxrtc::CountedRef<qxrtc::IRemoteStream> stream) override;
	void onRemoteStreamUpdated(qxrtc::CountedRef<qxrtc::IRemoteStream> stream) override;
	void onParticipantJoined(qxrtc::CountedRef<qxrtc::IParticipant> participant) override;
	void onParticipantLeft(qxrtc::CountedRef<qxrtc::IParticipant> participant) override;
	void onParticipantUpdated(qxrtc::CountedRef<qxrtc::IParticipant> participant) override;
	void onConnectionInterrupted() override;
	void onConnectionRestored() override;
	void onJoinRoomSuccess() override;
	void onJoinRoomFailed() override;
	void onLeaveRoomSuccess() override;

private:
	// Tests and benchmarks define this class to read and drive the publisher on its worker.
	friend class QXRtcPublisherTestPeer;

	static void ensureClient();
	static qxrtc::IRtcClient *client() noexcept { return rtcClient.load(std::memory_order_acquire); }

	bool startOnWorker(const std::string &newLoginPin, const std::string &newClientToken,
			   const std::string &newLiveId, const std::string &newServiceAddress);

	void dispatchEvent(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref);
	void changeState(PublisherState newState);
	void reportResult();
	void writeLog(int32_t level, const std::string &text);

	// The guard every handler begins with: true when `state` is one of `accepting`; otherwise
	// raises PublishEvent_State_Error and gives false.
	bool acceptedIn(std::initializer_list<PublisherState> accepting);

	void reportCreateRoomFailed(int32_t code, const std::string &message);
	void handleLogin();
	void handleLoginSuccess();
	void handleLoginFailed();
	void handleCreateRoom();
	void handleCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom);
	void handleCreateRoomFailed();
	void handleJoinRoom();
	void handleJoinRoomSuccess();
	void handleJoinRoomFailed();
	void handleLeaveRoom();
	void handleLeaveRoomSuccess();

	// Posts `task` to the worker as one shared task; dropped when the worker is not running.
	template <class Task> void post(Task task);
	// Releases `room` after withdrawing this publisher as its observer.
	static void letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &heldRoom);

	// The one client of the process: made by the first publisher that gets one from the
	// factory, never released, replaced or reset.
	static std::atomic<qxrtc::IRtcClient *> rtcClient;

	std::shared_ptr<kelp::IOService> ioService;
	std::string loginPin;
	std::string userId;
	std::string liveId;
	std::string roomId;
	std::string clientToken;
	std::string serviceAddress;
	int32_t width = 0;
	int32_t height = 0;
	int32_t fps = 0;
	int32_t audioSampleRate = 0;
	int32_t audioChannels = 0;
	qxrtc::CountedRef<qxrtc::IRoom> room;
	StreamHandOver localStream;
	QxrtcPublisherListener *listener;
	int32_t state = PublisherState_Init;
};
