// The publisher: its worker and lifetime, the host's operations handed to the worker, the
// observer faces that post the library's notifications there, and the machine's effects (the
// pushes are inline in the header).

#include "publisher/qx_rtc_publisher.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kelp/function_view.h"
#include "kelp/functor_wrapper.h"
#include "kelp/io_service.h"
#include "kelp/timer.h"
#include "publisher/client_observer.h"
#include "publisher/client_turn.h"
#include "publisher/environment_settings.h"
#include "publisher/library_failure_detail.h"

namespace {

// What the client is configured with at every run.
constexpr const char *kAppId = "demo5";
constexpr int16_t kServerPort = 2000;
constexpr const char *kTlsMode = "no-tls";
constexpr const char *kClientType = "obs_win";
constexpr int32_t kClientLogLevel = 0;
constexpr const char *kClientLogPath = "./media.log";
constexpr int64_t kClientLogSizeLimit = int64_t{1} << 30; // 1 GiB

std::size_t timerIndex(PublishTimer timer)
{
	return static_cast<std::size_t>(timer);
}

} // namespace

template <class Handle> void QXRtcPublisher::postNotification(Answer answers, Handle handle)
{
	if (!ioService) {
		return;
	}
	auto task = [publisher = this, answers, handle = std::move(handle)] {
		if (publisher->closing.load(std::memory_order_acquire)) {
			if (answers != Answer::kNone) {
				std::lock_guard lock(publisher->closingMutex);
				(answers == Answer::kLeave ? publisher->leftWhileClosing
							   : publisher->clientAnsweredWhileClosing) = true;
				publisher->closingChanged.notify_all();
			}
			return;
		}
		handle();
	};
	ioService->post(std::shared_ptr<kelp::FunctorWrapper>(new kelp::FunctorPost<decltype(task)>(std::move(task))));
}

// The machine's effects, on the worker, with this publisher as the client's and the rooms'
// observer and as the owner of the client's turn.
class QXRtcPublisher::Effects final : public PublishEffects {
public:
	explicit Effects(QXRtcPublisher &owner) : publisher(owner) {}

	bool hasClient() const override { return client() != nullptr; }

	int32_t initializeClient() override
	{
		const qxrtc::RtcClientConfig config{
		    .observer = &publisher,
		    .appId = kAppId,
		    .serverHost = settingFromEnvironment(kServerHostVariable, kDefaultServerHost),
		    .serverPort = kServerPort,
		    .tlsMode = kTlsMode,
		    .clientType = kClientType,
		    .logLevel = kClientLogLevel,
		    .logPath = kClientLogPath,
		    .logFileSizeLimit = kClientLogSizeLimit,
		};
		return client_observer::initialize(*client(), config);
	}
	void logIn(const std::string &userId, const std::string &token) override { client()->login(userId, token); }
	void createRoom(const qxrtc::RoomConfig &config) override { client()->createRoom(&config); }
	qxrtc::CountedRef<qxrtc::ILocalStream> createLocalStream() override { return client()->createLocalStream(); }
	std::optional<LibraryFailure> loginFailure() override { return libraryFailureDetail(client()); }

	void observeRoom(qxrtc::IRoom &room) override { room.setObserver(&publisher); }
	void letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &room) override { QXRtcPublisher::letGoOfRoom(room); }
	void joinRoom(qxrtc::IRoom &room) override
	{
		const qxrtc::JoinList publishOptions;
		const qxrtc::JoinList subscribeOptions;
		room.join(publishOptions, subscribeOptions);
	}
	void leaveRoom(qxrtc::IRoom &room) override { room.leave(true); }
	void startPublishing(qxrtc::IRoom &room, const PublishMedia &media) override
	{
		room.startPublishing();
		room.setVideoProfile(media.width, media.height, media.fps);
	}
	std::string roomIdOf(qxrtc::IRoom &room) override { return room.roomId(); }
	std::optional<LibraryFailure> joinFailure(qxrtc::IRoom &room) override { return libraryFailureDetail(&room); }

	void handOverStream(qxrtc::CountedRef<qxrtc::ILocalStream> stream, const PublishMedia &media) override
	{
		if (stream) {
			stream->enableTracks(true, true);
			stream->setAudioFormat(true, media.audioSampleRate, media.audioChannels);
		}
		publisher.localStream.replace(std::move(stream));
	}

	bool requestTurn() override
	{
		QXRtcPublisher *const owner = &publisher;
		return client_turn::request(owner, [owner] {
			owner->postNotification(Answer::kNone, [owner] { owner->machine.onTurnGranted(); });
		});
	}
	bool holdsTurn() override { return client_turn::holds(&publisher); }
	void releaseTurn() override { client_turn::release(&publisher); }

	void armTimer(PublishTimer timer, int ms) override { publisher.armTimer(timer, ms); }
	void disarmTimer(PublishTimer timer) override { publisher.disarmTimer(timer); }

	void reportRoomCreated(const std::string &roomId) override
	{
		publisher.tellListener([&](QxrtcPublisherListener &told) { told.onRoomCreated(roomId); });
	}
	void reportResult(int32_t code, const std::string &roomId, const std::string &detail) override
	{
		publisher.tellListener(
		    [&](QxrtcPublisherListener &told) { told.onPublishResult(code, roomId, detail); });
	}
	void reportConnectionInterrupted(const std::string &roomId) override
	{
		publisher.tellListener([&](QxrtcPublisherListener &told) { told.onConnectionInterrupted(roomId); });
	}
	void reportConnectionRestored(const std::string &roomId) override
	{
		publisher.tellListener([&](QxrtcPublisherListener &told) { told.onConnectionRestored(roomId); });
	}

	void log(int32_t level, const std::string &text) override { publisher.writeLog(level, text); }

private:
	QXRtcPublisher &publisher;
};

std::atomic<qxrtc::IRtcClient *> QXRtcPublisher::rtcClient{nullptr};

QXRtcPublisher::QXRtcPublisher(QxrtcPublisherListener *newListener)
    : listener(newListener), effects(std::make_unique<Effects>(*this)), machine(*effects, stepTimeoutFromEnvironment())
{
	ioService = std::make_shared<kelp::IOService>();
	ioService->start();
	auto makeClient = [] { ensureClient(); };
	ioService->invoke(kelp::FunctionView<void()>(makeClient));
}

QXRtcPublisher::~QXRtcPublisher()
{
	closing.store(true);
	// A listener call that began before waits out here; none begins after. On the worker the
	// destructor can only be inside such a call, which holds the lock on this very thread.
	if (!ioService || kelp::currentService != ioService.get()) {
		std::lock_guard waitForListenerCall(listenerMutex);
	}
	if (ioService) {
		// A room that was joined, or may be, is left before the publisher goes, and the late
		// answer to a timed-out login or room creation is waited for while the turn is kept
		// for it. Queued tasks run first but do nothing now, except tell of the answer awaited.
		auto until = std::chrono::steady_clock::now();
		auto leaveFirst = [&] {
			const PublishStateMachine::Awaited awaited = machine.close();
			until += std::chrono::milliseconds(machine.stepTimeoutMs());
			switch (awaited) {
			case PublishStateMachine::Awaited::kLateAnswer:
				closingAwaits = Answer::kClientStep;
				until = lateAnswerDeadline;
				break;
			case PublishStateMachine::Awaited::kLeave:
				closingAwaits = Answer::kLeave;
				break;
			case PublishStateMachine::Awaited::kNothing:
				break;
			}
		};
		ioService->invoke(kelp::FunctionView<void()>(leaveFirst));
		if (closingAwaits != Answer::kNone) {
			std::unique_lock lock(closingMutex);
			closingChanged.wait_until(lock, until, [this] {
				return closingAwaits == Answer::kLeave ? leftWhileClosing : clientAnsweredWhileClosing;
			});
		}
		ioService->stop();
	}

	// No handler runs any more, but the library may still call the observer faces, which read
	// `ioService`: take both faces back before anything of this publisher is let go (the
	// room's just before the room is released).
	if (qxrtc::IRtcClient *current = client()) {
		client_observer::withdraw(*current, this);
	}
	client_turn::release(this);

	localStream.replace(nullptr);
	qxrtc::CountedRef<qxrtc::IRoom> room = machine.takeRoom();
	letGoOfRoom(room);
}

// Two publishers made at the same moment on two threads must not make two clients; a factory
// that gives none leaves the next publisher to try again.
void QXRtcPublisher::ensureClient()
{
	static std::mutex creation;
	std::lock_guard lock(creation);
	if (!rtcClient.load(std::memory_order_relaxed)) {
		rtcClient.store(qxrtc::createQxrtcClient(), std::memory_order_release);
	}
}

bool QXRtcPublisher::configureMedia(int32_t newWidth, int32_t newHeight, int32_t newFps, int32_t newAudioSampleRate,
				    int32_t newAudioChannels)
{
	configuredMedia = {newWidth, newHeight, newFps, newAudioSampleRate, newAudioChannels};
	return true;
}

bool QXRtcPublisher::start(const std::string &newLoginPin, const std::string &newClientToken,
			   const std::string &newLiveId, const std::string &newServiceAddress)
{
	if (!ioService) {
		return false;
	}
	PublishStateMachine::Start run{
	    .media = configuredMedia,
	    .loginPin = newLoginPin,
	    .clientToken = newClientToken,
	    .liveId = newLiveId,
	    .serviceAddress = newServiceAddress,
	    .defaultLoginPin = {},
	    .stepTimeoutMs = 0,
	};
	auto body = [this, &run] {
		// The settings of the environment, as they are at this start.
		if (run.loginPin.empty()) {
			run.defaultLoginPin = settingFromEnvironment(kDefaultLoginPinVariable, kDefaultLoginPin);
		}
		run.stepTimeoutMs = stepTimeoutFromEnvironment();
		return machine.start(run);
	};
	return ioService->invoke(kelp::FunctionView<bool()>(body));
}

void QXRtcPublisher::stop()
{
	if (!ioService) {
		return;
	}
	auto leave = [this] { machine.stop(); };
	ioService->invoke(kelp::FunctionView<void()>(leave));
}

void QXRtcPublisher::letGoOfRoom(qxrtc::CountedRef<qxrtc::IRoom> &heldRoom)
{
	if (heldRoom) {
		heldRoom->setObserver(nullptr);
		heldRoom.reset();
	}
}

void QXRtcPublisher::writeLog(int32_t level, const std::string &text)
{
	if (qxrtc::IRtcClient *current = client()) {
		current->log(level, text);
	}
}

void QXRtcPublisher::armTimer(PublishTimer timer, int ms)
{
	std::shared_ptr<kelp::Timer> &slot = timers[timerIndex(timer)];
	disarmTimer(timer);
	slot = ioService ? ioService->createTimer() : nullptr;
	if (slot) {
		slot->start(ms, false, [publisher = this, timer] {
			if (publisher->closing.load(std::memory_order_acquire)) {
				return;
			}
			publisher->timers[timerIndex(timer)].reset();
			publisher->machine.onTimer(timer);
		});
	}
	if (timer == PublishTimer::kLateAnswer) {
		lateAnswerDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	}
}

void QXRtcPublisher::disarmTimer(PublishTimer timer)
{
	std::shared_ptr<kelp::Timer> &slot = timers[timerIndex(timer)];
	if (slot) {
		slot->cancel();
		slot.reset();
	}
}

void QXRtcPublisher::onLoginSuccess()
{
	postNotification(Answer::kClientStep, [publisher = this] { publisher->machine.onLoginSuccess(); });
}

void QXRtcPublisher::onLoginFailed()
{
	postNotification(Answer::kClientStep, [publisher = this] { publisher->machine.onLoginFailed(); });
}

void QXRtcPublisher::onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom> newRoom)
{
	// A late room is released with the task, never observed or joined.
	postNotification(Answer::kClientStep, [publisher = this, answer = std::move(newRoom)] {
		publisher->machine.onCreateRoomSuccess(answer);
	});
}

void QXRtcPublisher::onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) {}

void QXRtcPublisher::onCreateRoomFailed(int32_t code, const std::string &message)
{
	// Carried whole: it is redacted before it is cut.
	postNotification(Answer::kClientStep, [publisher = this, code, text = message] {
		publisher->machine.onCreateRoomFailed(code, text);
	});
}

void QXRtcPublisher::onRemoteStreamAdded(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onRemoteStreamRemoved(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onRemoteStreamUpdated(qxrtc::CountedRef<qxrtc::IRemoteStream>) {}
void QXRtcPublisher::onParticipantJoined(qxrtc::CountedRef<qxrtc::IParticipant>) {}
void QXRtcPublisher::onParticipantLeft(qxrtc::CountedRef<qxrtc::IParticipant>) {}
void QXRtcPublisher::onParticipantUpdated(qxrtc::CountedRef<qxrtc::IParticipant>) {}

void QXRtcPublisher::onConnectionInterrupted()
{
	postNotification(Answer::kNone, [publisher = this] { publisher->machine.onConnectionInterrupted(); });
}

void QXRtcPublisher::onConnectionRestored()
{
	postNotification(Answer::kNone, [publisher = this] { publisher->machine.onConnectionRestored(); });
}

void QXRtcPublisher::onJoinRoomSuccess()
{
	postNotification(Answer::kNone, [publisher = this] { publisher->machine.onJoinRoomSuccess(); });
}

void QXRtcPublisher::onJoinRoomFailed()
{
	postNotification(Answer::kNone, [publisher = this] { publisher->machine.onJoinRoomFailed(); });
}

void QXRtcPublisher::onLeaveRoomSuccess()
{
	postNotification(Answer::kLeave, [publisher = this] { publisher->machine.onLeaveRoomSuccess(); });
}
