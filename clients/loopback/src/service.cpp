#include "service.h"

#include <cstdio>
#include <cstdlib>

#include "loopback_settings_parser.h"

namespace qxrtc_loopback::detail {
namespace {

bool isClientNotification(Notification kind)
{
	switch (kind) {
	case Notification::kLoginSuccess:
	case Notification::kLoginFailed:
	case Notification::kCreateRoomSuccess:
	case Notification::kRoomInvitation:
	case Notification::kCreateRoomFailed:
		return true;
	default:
		return false;
	}
}

Call makeCall(CallKind kind, std::string roomId = {})
{
	Call call;
	call.kind = kind;
	call.roomId = std::move(roomId);
	return call;
}

} // namespace

Service &Service::instance()
{
	static Service *service = new Service;
	return *service;
}

Service::Service()
    : recorder(new qxrtc_common::Recorder),
      delivery(mutex, [this](Lock &lock, const Pending &pending) { return prepare(lock, pending); })
{
	if (const char *settings = std::getenv("QXRTC_LOOPBACK")) {
		if (const std::string error = applySettings(settings); !error.empty()) {
			std::fprintf(stderr, "qxrtc loopback: QXRTC_LOOPBACK ignored, defaults in force: %s\n",
				     error.c_str());
		}
	}
	std::atexit(&Service::atExit);
}

void Service::atExit()
{
	instance().shutdown();
}

void Service::shutdown()
{
	delivery.stop();
	finishRecordings(recordings(true), true);
	recorder->stop();
}

// ---------------------------------------------------------------------------------------
// What each notification delivers (the caller holds the mutex)

std::function<void()> Service::prepare(Lock &lock, const Pending &pending)
{
	if (isClientNotification(pending.kind)) {
		return prepareForClient(pending);
	}
	qxrtc::IRoomObserver *observer = roomObserverFor(lock, pending);
	if (!observer) {
		return {};
	}
	using Notify = void (qxrtc::IRoomObserver::*)();
	const auto plain = [observer](Notify notify) -> std::function<void()> {
		return [observer, notify] { (observer->*notify)(); };
	};
	// The fresh object of an ignored notification, made under the lock so it is kept.
	const std::string objectId = "loopback-remote-" + std::to_string(nextObjectNumber++);
	using RemoteStreamRef = qxrtc::CountedRef<qxrtc::IRemoteStream>;
	const auto withStream = [&](void (qxrtc::IRoomObserver::*notify)(RemoteStreamRef)) -> std::function<void()> {
		LoopbackRemoteStream *stream = keep(new LoopbackRemoteStream(objectId));
		return [observer, notify, stream] { (observer->*notify)(RemoteStreamRef::adopt(stream)); };
	};
	using ParticipantRef = qxrtc::CountedRef<qxrtc::IParticipant>;
	const auto withParticipant =
	    [&](void (qxrtc::IRoomObserver::*notify)(ParticipantRef)) -> std::function<void()> {
		LoopbackParticipant *participant = keep(new LoopbackParticipant(objectId));
		return [observer, notify, participant] { (observer->*notify)(ParticipantRef::adopt(participant)); };
	};
	switch (pending.kind) {
	case Notification::kJoinRoomSuccess:
		return plain(&qxrtc::IRoomObserver::onJoinRoomSuccess);
	case Notification::kJoinRoomFailed:
		return plain(&qxrtc::IRoomObserver::onJoinRoomFailed);
	case Notification::kLeaveRoomSuccess:
		return plain(&qxrtc::IRoomObserver::onLeaveRoomSuccess);
	case Notification::kRemoteStreamAdded:
		return withStream(&qxrtc::IRoomObserver::onRemoteStreamAdded);
	case Notification::kRemoteStreamRemoved:
		return withStream(&qxrtc::IRoomObserver::onRemoteStreamRemoved);
	case Notification::kRemoteStreamUpdated:
		return withStream(&qxrtc::IRoomObserver::onRemoteStreamUpdated);
	case Notification::kParticipantJoined:
		return withParticipant(&qxrtc::IRoomObserver::onParticipantJoined);
	case Notification::kParticipantLeft:
		return withParticipant(&qxrtc::IRoomObserver::onParticipantLeft);
	case Notification::kParticipantUpdated:
		return withParticipant(&qxrtc::IRoomObserver::onParticipantUpdated);
	case Notification::kConnectionInterrupted:
		return plain(&qxrtc::IRoomObserver::onConnectionInterrupted);
	case Notification::kConnectionRestored:
		return plain(&qxrtc::IRoomObserver::onConnectionRestored);
	default:
		return [] {};
	}
}

std::function<void()> Service::prepareForClient(const Pending &pending)
{
	qxrtc::IRtcClientObserver *observer = currentClientObserver;
	if (!observer) {
		return {};
	}
	using RoomRef = qxrtc::CountedRef<qxrtc::IRoom>;
	switch (pending.kind) {
	case Notification::kLoginSuccess:
		return [observer] { observer->onLoginSuccess(); };
	case Notification::kLoginFailed:
		return [observer] { observer->onLoginFailed(); };
	case Notification::kCreateRoomSuccess: {
		LoopbackRoom *room = pending.withoutRoom ? nullptr : makeRoom(false);
		return [observer, room] { observer->onCreateRoomSuccess(RoomRef::adopt(room)); };
	}
	case Notification::kRoomInvitation: {
		LoopbackRoom *room = makeRoom(true);
		return [observer, room] { observer->onRoomInvitation(RoomRef::adopt(room)); };
	}
	case Notification::kCreateRoomFailed:
		return [observer, code = pending.code, message = pending.message] {
			observer->onCreateRoomFailed(code, message);
		};
	default:
		return [] {};
	}
}

qxrtc::IRoomObserver *Service::roomObserverFor(Lock &lock, const Pending &pending)
{
	LoopbackRoom *room = pending.room;
	if (!room || !room->alive() || !room->observer()) {
		return nullptr;
	}
	if (pending.kind == Notification::kLeaveRoomSuccess) {
		// The service has let the room go: its recording is final before the leave is
		// heard of.
		if (std::shared_ptr<RoomRecording> recording = room->markLeft()) {
			lock.unlock();
			finishRecordings({recording}, true);
			lock.lock();
		}
		if (!room->alive()) {
			return nullptr;
		}
	}
	return room->observer();
}

// ---------------------------------------------------------------------------------------
// Answers and records (the caller holds the mutex)

void Service::answer(Step step, const Script &script, LoopbackRoom *room)
{
	if (std::optional<Pending> pending = scripts.answer(step, script, room)) {
		delivery.enqueue(std::move(*pending), script.delay);
	}
}

void Service::record(Call call)
{
	if (Delivery::onDeliveryThread()) {
		call.threadName = "delivery";
	}
	callRecords.push_back(std::move(call));
}

LoopbackRoom *Service::makeRoom(bool invited)
{
	auto *room = keep(new LoopbackRoom("loopback-room-" + std::to_string(nextRoomNumber++), invited));
	rooms.push_back(room);
	if (!invited) {
		lastRoom = room;
	}
	if (recordDirectory && !invited) {
		room->setRecording(recorder->open(*recordDirectory, room->id()));
	}
	return room;
}

LoopbackRoom *Service::findRoom(const std::string &roomId)
{
	if (roomId.empty()) {
		return lastRoom;
	}
	for (LoopbackRoom *room : rooms) {
		if (room->id() == roomId) {
			return room;
		}
	}
	return nullptr;
}

// ---------------------------------------------------------------------------------------
// IRtcClient

qxrtc::IRtcClient *Service::createClient()
{
	Lock lock(mutex);
	record(makeCall(CallKind::kCreateClient));
	return &client;
}

int32_t Service::initialize(const qxrtc::RtcClientConfig *config)
{
	int32_t result = -1;
	{
		Lock lock(mutex);
		const Script script = scripts.take(Step::kInitialize);
		Call call = makeCall(CallKind::kInitialize);
		if (config) {
			call.clientConfig = *config;
			result = script.outcome == Outcome::kFail && script.code == 0 ? -1 : script.code;
		}
		call.result = result;
		record(std::move(call));
		if (config) {
			currentClientObserver = config->observer;
			delivery.waitForDeliveryInProgress(lock);
		}
	}
	if (config) {
		mediaLog.configure(config->logPath, config->logFileSizeLimit);
		mediaLog.write(0, "loopback: initialize app " + config->appId + " for " + config->serverHost + ":" +
				      std::to_string(config->serverPort) + " (" + config->clientType + ", " +
				      config->tlsMode + "): " + std::to_string(result));
	} else {
		mediaLog.write(0, "loopback: initialize without a configuration refused");
	}
	return result;
}

int32_t Service::login(const std::string &userId, const std::string &token)
{
	mediaLog.addSecret(token);
	{
		Lock lock(mutex);
		Call call = makeCall(CallKind::kLogin);
		call.userId = userId;
		call.token = token;
		record(std::move(call));
		answer(Step::kLogin, scripts.take(Step::kLogin), nullptr);
	}
	mediaLog.write(0, "loopback: login " + userId);
	return 0;
}

int32_t Service::createRoom(const qxrtc::RoomConfig *config)
{
	if (config) {
		mediaLog.addSecret(config->serviceAddress);
	}
	{
		Lock lock(mutex);
		Call call = makeCall(CallKind::kCreateRoom);
		if (config) {
			call.roomConfig = *config;
			answer(Step::kCreateRoom, scripts.take(Step::kCreateRoom), nullptr);
		}
		call.result = config ? 0 : -1;
		record(std::move(call));
	}
	if (!config) {
		mediaLog.write(0, "loopback: createRoom without a configuration refused");
		return -1;
	}
	mediaLog.write(0, "loopback: create room " + config->roomName + " at " + config->serviceAddress);
	return 0;
}

qxrtc::CountedRef<qxrtc::ILocalStream> Service::createLocalStream()
{
	Lock lock(mutex);
	const Script script = scripts.take(Step::kCreateLocalStream);
	Call call = makeCall(CallKind::kCreateLocalStream);
	LoopbackLocalStream *stream = nullptr;
	if (script.outcome == Outcome::kSucceed || script.outcome == Outcome::kSucceedWithoutRoom) {
		stream = keep(new LoopbackLocalStream(lastRoom));
		streams.push_back(stream);
		call.streamId = stream->serial();
		call.roomId = lastRoom ? lastRoom->id() : std::string();
	}
	record(std::move(call));
	return qxrtc::CountedRef<qxrtc::ILocalStream>::adopt(stream);
}

void Service::log(int32_t level, const std::string &text)
{
	{
		Lock lock(mutex);
		Call call = makeCall(CallKind::kLog);
		call.level = level;
		call.text = text;
		record(std::move(call));
	}
	mediaLog.write(level, text);
}

// ---------------------------------------------------------------------------------------
// IRoom and ILocalStream

void Service::setRoomObserver(LoopbackRoom &room, qxrtc::IRoomObserver *observer)
{
	Lock lock(mutex);
	Call call = makeCall(CallKind::kRoomSetObserver, room.id());
	call.roomObserver = observer;
	record(std::move(call));
	room.assignObserver(observer);
	delivery.waitForDeliveryInProgress(lock);
}

int32_t Service::join(LoopbackRoom &room, const qxrtc::JoinList &publishOptions,
		      const qxrtc::JoinList &subscribeOptions)
{
	Lock lock(mutex);
	Call call = makeCall(CallKind::kRoomJoin, room.id());
	call.publishOptions = publishOptions;
	call.subscribeOptions = subscribeOptions;
	record(std::move(call));
	answer(Step::kJoin, scripts.take(Step::kJoin), &room);
	return 0;
}

int32_t Service::leave(LoopbackRoom &room, bool stopPublishing)
{
	Lock lock(mutex);
	Call call = makeCall(CallKind::kRoomLeave, room.id());
	call.stopPublishing = stopPublishing;
	record(std::move(call));
	answer(Step::kLeave, scripts.take(Step::kLeave), &room);
	return 0;
}

int32_t Service::startPublishing(LoopbackRoom &room)
{
	Lock lock(mutex);
	record(makeCall(CallKind::kRoomStartPublishing, room.id()));
	return 0;
}

int32_t Service::setVideoProfile(LoopbackRoom &room, int32_t width, int32_t height, int32_t fps)
{
	Lock lock(mutex);
	Call call = makeCall(CallKind::kRoomSetVideoProfile, room.id());
	call.width = width;
	call.height = height;
	call.fps = fps;
	record(std::move(call));
	if (std::shared_ptr<RoomRecording> recording = room.recording()) {
		recording->setFps(fps);
	}
	return 0;
}

void Service::noteRoomId(const LoopbackRoom &room)
{
	Lock lock(mutex);
	record(makeCall(CallKind::kRoomId, room.id()));
}

void Service::enableTracks(const LoopbackLocalStream &stream, bool audio, bool video)
{
	Lock lock(mutex);
	Call call = makeCall(CallKind::kStreamEnableTracks);
	call.streamId = stream.serial();
	call.roomId = stream.room() ? stream.room()->id() : std::string();
	call.audio = audio;
	call.video = video;
	record(std::move(call));
}

void Service::setAudioFormat(const LoopbackLocalStream &stream, bool enabled, int32_t sampleRate, int32_t channels)
{
	Lock lock(mutex);
	Call call = makeCall(CallKind::kStreamSetAudioFormat);
	call.streamId = stream.serial();
	call.roomId = stream.room() ? stream.room()->id() : std::string();
	call.enabled = enabled;
	call.sampleRate = sampleRate;
	call.channels = channels;
	record(std::move(call));
}

// ---------------------------------------------------------------------------------------
// Control

void Service::setScript(Step step, Script script)
{
	Lock lock(mutex);
	scripts.set(step, std::move(script));
}

void Service::reset()
{
	// Recordings first, while the statistics for their summaries are still there.
	recorder->pause(false);
	finishRecordings(recordings(true), true);
	Lock lock(mutex);
	delivery.clear(lock);
	scripts.clear();
	currentClientObserver = nullptr;
	for (LoopbackRoom *room : rooms) {
		room->assignObserver(nullptr);
	}
	rooms.clear();
	lastRoom = nullptr;
	streams.clear();
	callRecords.clear();
	recordDirectory.reset();
	qxrtc_common::Accounting::instance().reset();
	mediaLog.clearLines();
	if (const char *settings = std::getenv("QXRTC_LOOPBACK")) {
		std::string error;
		applySettingsLocked(lock, settings, error);
	}
}

std::string Service::applySettings(const std::string &settings)
{
	Lock lock(mutex);
	std::string error;
	applySettingsLocked(lock, settings, error);
	return error;
}

void Service::applySettingsLocked(Lock &lock, const std::string &text, std::string &error)
{
	const std::optional<LoopbackSettings> settings = parseLoopbackSettings(text, error);
	scripts.setAll(settings ? settings->scripts : std::array<Script, kStepCount>{});
	if (settings && settings->recordDirectory) {
		lock.unlock();
		startRecording(*settings->recordDirectory);
		lock.lock();
	}
}

bool Service::waitUntilHeld(Step step, std::chrono::milliseconds bound)
{
	Lock lock(mutex);
	if (Delivery::onDeliveryThread()) {
		return scripts.heldCount(step) > 0;
	}
	return scripts.waitUntilHeld(lock, step, bound);
}

bool Service::answerHeld(Step step, Script script)
{
	Lock lock(mutex);
	const std::optional<LoopbackRoom *> room = scripts.takeHeld(step);
	if (!room) {
		return false;
	}
	if (script.outcome == Outcome::kHold) {
		script.outcome = Outcome::kNeverAnswer;
	}
	answer(step, script, *room);
	return true;
}

int Service::heldCount(Step step)
{
	Lock lock(mutex);
	return scripts.heldCount(step);
}

void Service::fire(Notification notification, FireArgs args)
{
	Lock lock(mutex);
	Pending pending;
	pending.kind = notification;
	pending.code = args.code;
	pending.message = std::move(args.message);
	pending.withoutRoom = args.withoutRoom;
	if (!isClientNotification(notification)) {
		pending.room = findRoom(args.roomId);
	}
	delivery.enqueue(std::move(pending), std::chrono::milliseconds(0));
}

bool Service::waitUntilIdle(std::chrono::milliseconds bound)
{
	if (Delivery::onDeliveryThread()) {
		return false;
	}
	Lock lock(mutex);
	return delivery.waitUntilIdle(lock, bound);
}

int64_t Service::droppedNotifications()
{
	Lock lock(mutex);
	return delivery.dropped();
}

std::vector<Notification> Service::deliveredNotifications()
{
	Lock lock(mutex);
	return delivery.delivered();
}

std::vector<Call> Service::calls()
{
	Lock lock(mutex);
	return callRecords;
}

std::vector<std::string> Service::roomIds()
{
	Lock lock(mutex);
	std::vector<std::string> ids;
	for (const LoopbackRoom *room : rooms) {
		if (!room->invited()) {
			ids.push_back(room->id());
		}
	}
	return ids;
}

int32_t Service::roomsCreated()
{
	return static_cast<int32_t>(roomIds().size());
}

const qxrtc::IRtcClientObserver *Service::clientObserver()
{
	Lock lock(mutex);
	return currentClientObserver;
}

const qxrtc::IRoomObserver *Service::roomObserver(const std::string &roomId)
{
	Lock lock(mutex);
	const LoopbackRoom *room = findRoom(roomId);
	return room ? room->observer() : nullptr;
}

MediaStats Service::mediaStats(const std::string *roomId)
{
	std::vector<LoopbackLocalStream *> current;
	{
		Lock lock(mutex);
		current = streams;
	}
	MediaStats total;
	for (const LoopbackLocalStream *stream : current) {
		if (!roomId || (stream->room() && stream->room()->id() == *roomId)) {
			mergeMediaStats(total, stream->stats());
		}
	}
	return total;
}

} // namespace qxrtc_loopback::detail
