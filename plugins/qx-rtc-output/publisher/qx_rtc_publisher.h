#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
// The publisher owns a worker thread. Every call it makes into the client library runs there,
// except the frame pushes (on the caller's thread) and the destructor's final releases (on the
// destroying thread). The client library's notifications reach it through its two observer
// faces, which only post a task to the worker; the worker runs those tasks, `start` and `stop`
// one at a time, and drives the publish state machine (log in, create the room, join,
// publish, leave).
//
// What the listener hears, on the worker: `onRoomCreated` when a room was created, and for
// each start that the host does not stop, exactly one `onPublishResult`, a PublishResult:
// Publishing, Login_Failed (login failed or timed out, no turn at the shared client in time,
// or a deferred `initialize` was refused), Create_Room_Failed (room not created, not reported
// in time, or reported without a room) or Join_Room_Failed (join failed or timed out, or no
// local stream). A run that published may end in one more, Connection_Lost. The conference id
// of a result is this run's room, or empty before the run has one.
//
// Texts: a failure's `detail` says why, without the token or the service address; a refused
// login or join carries the library's own reason where it offers one
// (library_failure_detail.h), e.g. "the room refused the join (code 432: ...)". Every text
// that came from the library (a reason, a message, a room id) is redacted, cleaned and cut
// (qx_text::clean) before it reaches the listener or a log line, so none spans two lines.
//
// A lost connection: while a run publishes, the room's `onConnectionInterrupted` is told to
// the listener, and so is the `onConnectionRestored` that follows. When the connection is not
// restored within the step timeout, the run fails once more, with Connection_Lost: the
// machine goes to Join_Room_Failed and keeps the room, which is left as after a failed join
// (at the next stop or start, or by the destructor), and a later start begins a new run. A
// stop, or the destructor, ends the wait silently. A loss outside publishing, a second loss
// before the restoration, and a restoration without a loss are ignored.
//
// Runs end where the host says:
// - `stop` ends the run wherever it is. While a step waits for the library, the stop is
//   remembered and the run goes no further than that step: a room created afterwards is
//   released, a join that succeeds afterwards is left at once, and nothing more is reported.
// - A start in a failed state begins a new run. A start while a leave, or the answer to a
//   stopped step, is still awaited is carried out when that ends.
// - Every step that waits for the library (login, room creation, join, leave) gives up after
//   the step timeout (the setting QX_RTC_STEP_TIMEOUT_MS, read at each start; 20 s by
//   default): a timed-out login, creation or join fails with its code, a timed-out leave
//   counts as left.
// - Publishers share the process-wide client by taking turns for its client-level steps
//   (client_turn.h): a start that finds another publisher logging in or creating its room
//   returns true and begins when its turn comes, or fails with Login_Failed when it has not
//   come within the step timeout. A login or room creation that timed out keeps the turn
//   until its late answer (taken and dropped) or one more step timeout; a start meanwhile
//   waits for that end, and so does the destructor.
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
// the listener hears nothing. A publisher that joined, or is joining, leaves its room first
// and waits for the answer (at most the step timeout); one whose login or room creation timed
// out and may still be answered waits for that answer as long as its turn would be kept. One
// whose login or room creation is still out when it goes does not wait (its step timeout may
// be long): the turn moves on at once, and an answer that comes after the next publisher's
// `initialize` reaches that publisher.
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

	static void ensureClient();
	static qxrtc::IRtcClient *client() noexcept { return rtcClient.load(std::memory_order_acquire); }

	// What a run publishes, handed from the host's thread to the worker with each start.
	struct MediaParameters {
		int32_t width = 0;
		int32_t height = 0;
		int32_t fps = 0;
		int32_t audioSampleRate = 0;
		int32_t audioChannels = 0;
	};

	// The operations' parts on the worker.
	bool startOnWorker(const MediaParameters &newMedia, const std::string &newLoginPin,
			   const std::string &newClientToken, const std::string &newLiveId,
			   const std::string &newServiceAddress);
	void stopOnWorker();
	// Releases `room` after withdrawing this publisher as its observer.
	static void letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &heldRoom);
	void writeLog(int32_t level, const std::string &text);

	// What a notification answers, for a destructor that waits: a leave, or a login or room
	// creation.
	enum class Answer { kNone, kLeave, kClientStep };

	// A notification's part, posted to the worker and run there: `handle`, then a start that
	// waited for the machine to rest. Once the destructor has begun, nothing of it runs but
	// that an answer of the kind the destructor waits for (`answers`) tells it. Dropped when
	// the worker is not running.
	template <class Handle> void postNotification(Answer answers, Handle handle);
	// The answer `event`, dispatched with `ref`.
	void postAnswer(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref = nullptr);
	// The client's turn came (client_turn.h).
	void postTurnGranted();
	// A client-level answer (login, room creation), posted as `postAnswer` does; while a late
	// answer is awaited it is taken as that one instead.
	void postClientAnswer(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref = nullptr);

	// The publish state machine, on the worker.
	//
	// Begins the run set up by the last start, once the machine is at rest: asks for the
	// client's turn, and when it has it initialises the client and logs in. `atStart` when
	// called by the start itself, whose result a refused `initialize` then is.
	bool beginRun(bool atStart);
	bool initializeAndLogIn(bool atStart);
	void onTurnGranted();
	void resumeWaitingStart();
	// True in the states from which a start begins a new run at once.
	bool atRest() const;
	// Ends the client turn this publisher holds or waits for, unless a late answer keeps it.
	void endClientTurn();
	// A timed-out login or room creation keeps the turn for its late answer, for at most one
	// more step timeout (client_turn.h).
	void awaitLateAnswer();
	// True when a late answer was awaited: it is dropped and the turn moves on.
	bool takeLateAnswer();
	void endLateAnswerWait();
	// The start waited for its turn too long.
	void onTurnWaitTimeout();

	// Text from the library made fit for a report or a log line: the run's secrets redacted,
	// then cleaned and cut to `kLibraryTextBytes`.
	static constexpr std::size_t kLibraryTextBytes = 512;
	std::string fromLibrary(std::string_view text) const;
	// `generic`, followed by the library's reason for `object`'s failure when it gives one.
	std::string withLibraryReason(std::string generic, const void *object) const;

	void dispatchEvent(int32_t event, qxrtc::CountedRef<qxrtc::IRoom> ref);
	// The guard every handler begins with: true when `state` is one of `accepting`; otherwise
	// raises PublishEvent_State_Error and gives false.
	bool acceptedIn(std::initializer_list<PublisherState> accepting);
	void changeState(PublisherState newState);
	// Reports the state reached, with `failureDetail`, unless the run was stopped or the
	// publisher is being destroyed.
	void reportResult();
	// Reports `code` with `detail` (empty for Publishing), unless the run was stopped or the
	// publisher is being destroyed.
	void report(PublishResult code, const std::string &detail);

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

	// Fails the step in flight when the library does not answer it in time.
	void armStepTimeout();
	void disarmStepTimeout();
	void onStepTimeout();

	// The room's connection, while the run publishes: a loss waits for its restoration, and
	// fails the run when none comes within the step timeout.
	void handleConnectionInterrupted();
	void handleConnectionRestored();
	void endRestorationWait();
	void onRestorationTimeout(int boundMs);

	// The one client of the process: made by the first publisher that gets one from the
	// factory, never released, replaced or reset.
	static std::atomic<qxrtc::IRtcClient *> rtcClient;

	std::shared_ptr<kelp::IOService> ioService;

	// Written by `configureMedia` on the owner's thread, read only by `start` there.
	MediaParameters configuredMedia;

	// Everything below the listener is the worker's alone, but for the destructor's releases.
	std::string loginPin;
	std::string userId;
	std::string liveId;
	std::string roomId;
	std::string clientToken;
	std::string serviceAddress;
	MediaParameters media;
	qxrtc::CountedRef<qxrtc::IRoom> room;
	StreamHandOver localStream;
	QxrtcPublisherListener *listener;
	int32_t state = PublisherState_Init;

	// The host stopped the run while its step waits for the library.
	bool stopRequested = false;
	// A start waits: for the machine to come to rest, or for the client's turn.
	bool startWaiting = false;
	bool waitingForTurn = false;
	// A timed-out login or room creation may still be answered: the turn is kept until then.
	bool lateAnswerAwaited = false;
	std::chrono::steady_clock::time_point lateAnswerDeadline;
	// Why the run in flight failed, for its report.
	std::string failureDetail;
	int stepTimeoutMs = 0;
	std::shared_ptr<kelp::Timer> stepTimer;
	// A loss of the room's connection awaits its restoration.
	bool connectionInterrupted = false;
	std::shared_ptr<kelp::Timer> restorationTimer;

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
