#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "publisher/publish_effects.h"
#include "publisher/publish_state_machine.h"
#include "publisher/publisher_state.h"
#include "publisher/qxrtc_publisher_listener.h"
#include "publisher/stream_hand_over.h"
#include "qxrtc/rtc_client.h"

namespace kelp {
class IOService;
class Timer;
} // namespace kelp

class QXRtcPublisherTestPeer;

// Publishes one output's media into a room of the RTC service.
//
// The publisher owns a worker thread and a publish state machine (publish_state_machine.h),
// which says what a run does and what the listener hears. Every call it makes into the client
// library runs on the worker, except the frame pushes (on the caller's thread) and the
// destructor's final releases (on the destroying thread). The client library's notifications
// reach it through its two observer faces, which only post a task to the worker; the worker
// runs those tasks, `start`, `stop` and the machine's timers one at a time, each handing its
// event to the machine. The listener is called on the worker.
//
// The step timeout is the setting QX_RTC_STEP_TIMEOUT_MS, read at each start (20 s by
// default). The client's turn (client_turn.h) is held by the publisher itself.
//
// Observers: a room that the publisher lets go (left, replaced by the next run's room, or
// released by the destructor) is first told to drop the publisher as its observer. The
// destructor does the same for the client when this publisher is the observer the client was
// given last, by initialising it once more naming an immortal observer that does nothing
// (client_observer.h).
//
// Threads:
// - construction, destruction, `configureMedia`, `start` and `stop` on the owner's thread, one
//   at a time; `start`, `stop`, construction and destruction wait for the worker.
// - `pushAudioFrame` and `pushVideoFrame` on any threads, concurrently with everything but
//   destruction; they take no lock, allocate nothing and never wait for the worker.
// - the observer operations on the client library's threads, at any time.
//
// Destruction is final at its first line: from then on no handler of this publisher runs and
// the listener hears nothing; a stop, or the destructor, ends a lost connection's wait
// silently. A publisher that joined, or is joining, leaves its room first and waits for the
// answer (at most the step timeout); one whose login or room creation timed out and may still
// be answered waits for that answer as long as its turn would be kept. One whose login or room
// creation is still out when it goes does not wait (its step timeout may be long): the turn
// moves on at once, and an answer that comes after the next publisher's `initialize` reaches
// that publisher.
// Then it withdraws its observers, and nothing reaches it after the destructor has returned.
class QXRtcPublisher : public qxrtc::IRtcClientObserver, public qxrtc::IRoomObserver {
public:
	// Starts the worker and, on it, makes the process-wide client if there is none yet.
	// `listener` is not owned and may be null.
	explicit QXRtcPublisher(QxrtcPublisherListener *listener);
	~QXRtcPublisher() override;

	QXRtcPublisher(const QXRtcPublisher &) = delete;
	QXRtcPublisher &operator=(const QXRtcPublisher &) = delete;

	// Stores the media parameters for the next `start`, which hands them to the worker and
	// checks them there. Always true.
	bool configureMedia(int32_t width, int32_t height, int32_t fps, int32_t audioSampleRate, int32_t audioChannels);

	// Configures the client and begins a publishing run, on the worker. False, with nothing
	// reported to the listener, when there is no client, a media parameter is 0, or the client
	// refuses its configuration at once. True otherwise: also when the run waits (for a leave,
	// a stopped step's answer or the client's turn; a refusal of `initialize` then is reported
	// with code 1), and when a run in flight refuses it.
	bool start(const std::string &loginPin, const std::string &clientToken, const std::string &liveId,
		   const std::string &serviceAddress);

	// Ends the run: leaves the room when it was joined (or its join failed), or ends the run
	// at the answer to the step in flight; drops a start that waits. Completes later.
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

	// The machine's effects, carried out on the worker (publish_effects.h).
	class Effects;

	static void ensureClient();
	static qxrtc::IRtcClient *client() noexcept { return rtcClient.load(std::memory_order_acquire); }

	// Releases `room` after withdrawing this publisher as its observer.
	static void letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &heldRoom);
	void writeLog(int32_t level, const std::string &text);

	// What a notification answers, for a destructor that waits: a leave, or a login or room
	// creation.
	enum class Answer { kNone, kLeave, kClientStep };

	// A notification's part, posted to the worker and run there: `handle`, which hands an
	// event to the machine. Once the destructor has begun, nothing of it runs but that an
	// answer of the kind the destructor waits for (`answers`) tells it. Dropped when the
	// worker is not running.
	template <class Handle> void postNotification(Answer answers, Handle handle);

	// The machine's timers, on the worker: a firing reaches the machine unless the destructor
	// has begun.
	void armTimer(PublishTimer timer, int ms);
	void disarmTimer(PublishTimer timer);

	// The one client of the process: made by the first publisher that gets one from the
	// factory, never released, replaced or reset.
	static std::atomic<qxrtc::IRtcClient *> rtcClient;

	std::shared_ptr<kelp::IOService> ioService;

	// Written by `configureMedia` on the owner's thread, read only by `start` there.
	PublishMedia configuredMedia;

	// Everything below the listener is the worker's alone, but for the destructor's releases.
	StreamHandOver localStream;
	QxrtcPublisherListener *listener;
	std::unique_ptr<Effects> effects;
	PublishStateMachine machine;
	std::array<std::shared_ptr<kelp::Timer>, 4> timers;
	// Until when a timed-out client step's late answer is awaited, for the destructor.
	std::chrono::steady_clock::time_point lateAnswerDeadline;

	// Calls the listener, unless the destructor has begun. `listenerMutex` is held across the
	// check and the call, and the destructor takes it once it has set `closing`: so it waits
	// for a call in progress, and no call begins after its first line.
	template <class Call> void tellListener(Call call)
	{
		std::lock_guard lock(listenerMutex);
		if (listener && !closing.load()) {
			call(*listener);
		}
	}

	// Set by the destructor's first line; read by the worker and the observer faces.
	std::mutex listenerMutex;
	std::atomic<bool> closing{false};
	// The answer that the destructor waits for (the worker's), and the answers that came once
	// it had begun (under `closingMutex`), told also when they came before it knew which.
	Answer closingAwaits = Answer::kNone;
	std::mutex closingMutex;
	std::condition_variable closingChanged;
	bool leftWhileClosing = false;
	bool clientAnsweredWhileClosing = false;
};
