/*
 * Plays the service side of the client interface inside the process: calls are noted, and their
 * answers are chosen by a script per step. Answers and fired notifications enter one time-ordered
 * queue, from which a delivery thread calls the client's and the rooms' observers. mutex_ guards
 * the shared state and is released around observer callbacks, so an observer may call back in.
 * Rooms can also be recorded; closing or flushing recordings happens without mutex_ held, because
 * the summaries lock it to collect statistics.
 */
#include "service.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "settings.h"

namespace qxrtc_loopback::detail {
namespace {

// Set for good by runDelivery. Calls that an observer makes from its callback are told apart by
// it, so they do not wait for the very delivery they run in.
thread_local bool onDeliveryThread = false;

// Decides between the client's observer and a room's. A kind added here also needs its own case in
// deliver, because those cases are what release the mutex before it is locked again.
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

// The position of a name is its index in TrackStats::rejectedBy, so the order must follow that
// array.
constexpr const char *kRejectReasonNames[kRejectReasonCount] = {
    "null-record", "bad-format", "bad-size", "null-plane", "short-stride", "bad-sample-shape",
};

// Each reject reason is listed, also those with a count of zero, so readers find the same keys in
// any summary.
nlohmann::json trackJson(const TrackStats &track)
{
	nlohmann::json rejectedBy = nlohmann::json::object();
	for (int i = 0; i < kRejectReasonCount; ++i) {
		rejectedBy[kRejectReasonNames[i]] = track.rejectedBy[static_cast<size_t>(i)];
	}
	return {{"accepted", track.accepted},
		{"rejected", track.rejected},
		{"rejectedBy", rejectedBy},
		{"firstTimestamp", track.firstTimestamp},
		{"lastTimestamp", track.lastTimestamp},
		{"recorded", track.recorded},
		{"droppedFromRecording", track.droppedFromRecording}};
}

Call makeCall(CallKind kind, std::string roomId = {})
{
	Call call;
	call.kind = kind;
	call.roomId = std::move(roomId);
	return call;
}

} // namespace

// The object is never deleted, so it is still there for the exit handler and for threads that
// outlive main's statics.
Service &Service::instance()
{
	static Service *service = new Service;
	return *service;
}

// The delivery thread starts in the body, when the members it uses exist. Nothing called from here
// may go through instance(), whose static is still being initialised. Settings that do not parse
// leave the default scripts, and the process goes on.
Service::Service() : recorder_(new Recorder)
{
	delivery_ = std::thread([this] { runDelivery(); });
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

// Undelivered notifications are thrown away, then the delivery thread ends, and then the
// recordings are closed. The recorder stops last, because close needs its writer thread to finish
// the files.
void Service::shutdown()
{
	{
		Lock lock(mutex_);
		stopping_ = true;
		pending_.clear();
		changed_.notify_all();
	}
	// On the delivery thread itself, as when an observer ends the process, a join would wait for
	// its own end.
	if (delivery_.joinable() && !onDeliveryThread) {
		delivery_.join();
	}
	recorder_->close(recordings(true), [this](const std::string &roomId) { return summarize(roomId); });
	recorder_->stop();
}

// ---------------------------------------------------------------------------------------
// Delivery

void Service::runDelivery()
{
	onDeliveryThread = true;
	Lock lock(mutex_);
	while (!stopping_) {
		if (pending_.empty()) {
			changed_.wait(lock);
			continue;
		}
		// Looking at the front alone is enough, since enqueue never lets a due time be earlier
		// than the one before it. After the wait the loop starts over, because the queue may have
		// been cleared meanwhile.
		const auto due = pending_.front().due;
		if (due > std::chrono::steady_clock::now()) {
			changed_.wait_until(lock, due);
			continue;
		}
		Pending pending = std::move(pending_.front());
		pending_.pop_front();
		// Set before deliver releases the mutex, so waitForDeliveryInProgress and waitUntilIdle
		// see a callback that has left the queue but not yet returned.
		inDelivery_ = true;
		deliver(lock, std::move(pending));
		inDelivery_ = false;
		++deliveries_;
		changed_.notify_all();
	}
}

// Entered and left with the mutex held; it is free during the callback. Rooms are made before the
// release, since makeRoom changes shared lists.
void Service::deliver(Lock &lock, Pending pending)
{
	if (!isClientNotification(pending.kind)) {
		deliverToRoom(lock, pending);
		return;
	}
	// Copied while locked, as clientObserver_ may be replaced during the callback; initialize then
	// waits until this delivery is over.
	qxrtc::IRtcClientObserver *observer = clientObserver_;
	if (!observer) {
		++dropped_;
		return;
	}
	// Noted before the callback, so an observer that asks for the delivered notifications finds
	// its own among them.
	delivered_.push_back(pending.kind);
	switch (pending.kind) {
	case Notification::kLoginSuccess:
		lock.unlock();
		observer->onLoginSuccess();
		break;
	case Notification::kLoginFailed:
		lock.unlock();
		observer->onLoginFailed();
		break;
	case Notification::kCreateRoomSuccess: {
		// A script with kSucceedWithoutRoom reports success with a null room.
		LoopbackRoom *room = pending.withoutRoom ? nullptr : makeRoom(false);
		lock.unlock();
		observer->onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom>::adopt(room));
		break;
	}
	case Notification::kRoomInvitation: {
		LoopbackRoom *room = makeRoom(true);
		lock.unlock();
		observer->onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>::adopt(room));
		break;
	}
	case Notification::kCreateRoomFailed:
		lock.unlock();
		observer->onCreateRoomFailed(pending.code, pending.message);
		break;
	default:
		break;
	}
	lock.lock();
}

void Service::deliverToRoom(Lock &lock, const Pending &pending)
{
	LoopbackRoom *room = pending.room;
	// The room can have been let go, or lost its observer, between queueing and now; such a
	// notification is counted as dropped.
	if (!room || !room->alive() || !room->observer) {
		++dropped_;
		return;
	}
	if (pending.kind == Notification::kLeaveRoomSuccess) {
		// The service has let the room go: its recording is final before the leave is
		// heard of.
		room->left = true;
		// Taking the recording off the room leaves this thread as the one that closes it. The
		// mutex must be free meanwhile: close waits for the disk, and summarize locks the mutex.
		if (std::shared_ptr<RoomRecording> recording = room->takeRecording()) {
			lock.unlock();
			recorder_->close({recording}, [this](const std::string &roomId) { return summarize(roomId); });
			lock.lock();
		}
		// Tested again because the mutex was released for the close, when the observer may have
		// been removed.
		if (!room->alive() || !room->observer) {
			++dropped_;
			return;
		}
	}
	qxrtc::IRoomObserver *observer = room->observer;
	delivered_.push_back(pending.kind);
	// The fresh object of an ignored notification, made under the lock so it is kept.
	const std::string objectId = "loopback-remote-" + std::to_string(nextObjectNumber_++);
	qxrtc::CountedRef<qxrtc::IRemoteStream> remoteStream;
	qxrtc::CountedRef<qxrtc::IParticipant> participant;
	// Objects are made in this switch under the mutex, and the observer is called in the next one
	// without it. Each delivered room notification uses up an object number, even one that carries
	// no object, so the ids can have gaps.
	switch (pending.kind) {
	case Notification::kRemoteStreamAdded:
	case Notification::kRemoteStreamRemoved:
	case Notification::kRemoteStreamUpdated:
		remoteStream = qxrtc::CountedRef<qxrtc::IRemoteStream>::adopt(keep(new LoopbackRemoteStream(objectId)));
		break;
	case Notification::kParticipantJoined:
	case Notification::kParticipantLeft:
	case Notification::kParticipantUpdated:
		participant = qxrtc::CountedRef<qxrtc::IParticipant>::adopt(keep(new LoopbackParticipant(objectId)));
		break;
	default:
		break;
	}
	lock.unlock();
	switch (pending.kind) {
	case Notification::kJoinRoomSuccess:
		observer->onJoinRoomSuccess();
		break;
	case Notification::kJoinRoomFailed:
		observer->onJoinRoomFailed();
		break;
	case Notification::kLeaveRoomSuccess:
		observer->onLeaveRoomSuccess();
		break;
	case Notification::kRemoteStreamAdded:
		observer->onRemoteStreamAdded(std::move(remoteStream));
		break;
	case Notification::kRemoteStreamRemoved:
		observer->onRemoteStreamRemoved(std::move(remoteStream));
		break;
	case Notification::kRemoteStreamUpdated:
		observer->onRemoteStreamUpdated(std::move(remoteStream));
		break;
	case Notification::kParticipantJoined:
		observer->onParticipantJoined(std::move(participant));
		break;
	case Notification::kParticipantLeft:
		observer->onParticipantLeft(std::move(participant));
		break;
	case Notification::kParticipantUpdated:
		observer->onParticipantUpdated(std::move(participant));
		break;
	case Notification::kConnectionInterrupted:
		observer->onConnectionInterrupted();
		break;
	case Notification::kConnectionRestored:
		observer->onConnectionRestored();
		break;
	default:
		break;
	}
	lock.lock();
}

// Lets a caller that has just changed an observer be sure that a callback to the old one is over.
// The change must come first, so that later deliveries see it. On the delivery thread it returns
// at once, as it would wait for itself.
void Service::waitForDeliveryInProgress(Lock &lock)
{
	if (onDeliveryThread) {
		return;
	}
	// The count tells this delivery from the next: if it was 7 at the start, 8 ends the wait, even
	// when another callback is already running and inDelivery_ is true again.
	const uint64_t started = deliveries_;
	changed_.wait(lock, [&] { return !inDelivery_ || deliveries_ != started; });
}

// ---------------------------------------------------------------------------------------
// Scripts and answers (the caller holds the mutex)

Script Service::takeScript(Step step)
{
	StepState &state = steps_[static_cast<size_t>(step)];
	Script script = state.script;
	// With remaining at 2, this call and the next get the script, and the one after gets the
	// default. A remaining of 0 means no limit, and the script stays until it is replaced.
	if (state.remaining > 0 && --state.remaining == 0) {
		state.script = Script{};
	}
	return script;
}

// Turns a script's outcome into the step's notification and queues it with the script's delay.
// Outcomes other than the two successes, kHold and kNeverAnswer count as failure.
void Service::answer(Step step, const Script &script, LoopbackRoom *room)
{
	Pending pending;
	pending.room = room;
	pending.code = script.code;
	pending.message = script.message;
	const bool ok = script.outcome == Outcome::kSucceed || script.outcome == Outcome::kSucceedWithoutRoom;
	switch (script.outcome) {
	case Outcome::kHold:
		// A held call is remembered by its room alone, which is null for login and room creation;
		// answerHeld later answers it with a script of its own.
		steps_[static_cast<size_t>(step)].held.push_back(room);
		changed_.notify_all();
		return;
	case Outcome::kNeverAnswer:
		return;
	default:
		break;
	}
	switch (step) {
	case Step::kLogin:
		pending.kind = ok ? Notification::kLoginSuccess : Notification::kLoginFailed;
		break;
	case Step::kCreateRoom:
		pending.kind = ok ? Notification::kCreateRoomSuccess : Notification::kCreateRoomFailed;
		pending.withoutRoom = script.outcome == Outcome::kSucceedWithoutRoom;
		break;
	case Step::kJoin:
		pending.kind = ok ? Notification::kJoinRoomSuccess : Notification::kJoinRoomFailed;
		break;
	case Step::kLeave:
		if (!ok) {
			return; // leave has no failure notification
		}
		pending.kind = Notification::kLeaveRoomSuccess;
		break;
	case Step::kInitialize:
	case Step::kCreateLocalStream:
		return; // answered at once, by the call itself
	}
	enqueue(std::move(pending), script.delay);
}

// With one answer due in 500 ms, a later one without delay gets that same due time and goes out
// right after it. The delivery thread relies on this order.
void Service::enqueue(Pending pending, std::chrono::milliseconds delay)
{
	pending.due = std::chrono::steady_clock::now() + delay;
	if (!pending_.empty() && pending_.back().due > pending.due) {
		pending.due = pending_.back().due; // keep the order of answers
	}
	pending_.push_back(std::move(pending));
	changed_.notify_all();
}

// The caller holds the mutex. Calls made from inside an observer callback are marked, so they can
// be told from those of the client's own threads.
void Service::record(Call call)
{
	if (onDeliveryThread) {
		call.threadName = "delivery";
	}
	calls_.push_back(std::move(call));
}

// The caller holds the mutex. An invited room neither becomes the last room nor gets a recording,
// so streams and empty room ids keep referring to the room the client created.
LoopbackRoom *Service::makeRoom(bool invited)
{
	auto *room = keep(new LoopbackRoom("loopback-room-" + std::to_string(nextRoomNumber_++), invited));
	rooms_.push_back(room);
	if (!invited) {
		lastRoom_ = room;
	}
	if (recordDirectory_ && !invited) {
		room->setRecording(recorder_->open(*recordDirectory_, room->id()));
	}
	return room;
}

// An empty id means the room created last, which is null before the first one. Invited rooms are
// found by their id only.
LoopbackRoom *Service::findRoom(const std::string &roomId)
{
	if (roomId.empty()) {
		return lastRoom_;
	}
	for (LoopbackRoom *room : rooms_) {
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
	Lock lock(mutex_);
	record(makeCall(CallKind::kCreateClient));
	return &client_;
}

int32_t Service::initialize(const qxrtc::RtcClientConfig *config)
{
	int32_t result = -1;
	{
		Lock lock(mutex_);
		// Taken even when config is null, so a refused call uses up one turn of a limited script.
		const Script script = takeScript(Step::kInitialize);
		Call call = makeCall(CallKind::kInitialize);
		if (config) {
			call.clientConfig = *config;
			// A failure without a code becomes -1, because 0 would read as success; a failure with
			// code 7 returns 7. Other outcomes return the script's code as it is.
			result = script.outcome == Outcome::kFail && script.code == 0 ? -1 : script.code;
		}
		call.result = result;
		record(std::move(call));
		if (config) {
			// The new observer is installed whatever the result. After the wait the previous one
			// is no longer being called, unless this call comes from one of its own callbacks.
			clientObserver_ = config->observer;
			waitForDeliveryInProgress(lock);
		}
	}
	if (config) {
		log_.configure(config->logPath, config->logFileSizeLimit);
		log_.write(0, "loopback: initialize app " + config->appId + " for " + config->serverHost + ":" +
				  std::to_string(config->serverPort) + " (" + config->clientType + ", " +
				  config->tlsMode + "): " + std::to_string(result));
	} else {
		log_.write(0, "loopback: initialize without a configuration refused");
	}
	return result;
}

// The return value just says that the call was taken; success or failure reaches the observer
// through the queue. The token is given to the log before anything is written.
int32_t Service::login(const std::string &userId, const std::string &token)
{
	log_.addSecret(token);
	{
		Lock lock(mutex_);
		Call call = makeCall(CallKind::kLogin);
		call.userId = userId;
		call.token = token;
		record(std::move(call));
		answer(Step::kLogin, takeScript(Step::kLogin), nullptr);
	}
	log_.write(0, "loopback: login " + userId);
	return 0;
}

int32_t Service::createRoom(const qxrtc::RoomConfig *config)
{
	if (config) {
		// Must come before the log line at the end, which contains this address.
		log_.addSecret(config->serviceAddress);
	}
	{
		Lock lock(mutex_);
		Call call = makeCall(CallKind::kCreateRoom);
		if (config) {
			call.roomConfig = *config;
			// A call without a configuration uses up no script turn and gets no notification; the
			// -1 is its whole answer.
			answer(Step::kCreateRoom, takeScript(Step::kCreateRoom), nullptr);
		}
		call.result = config ? 0 : -1;
		record(std::move(call));
	}
	if (!config) {
		log_.write(0, "loopback: createRoom without a configuration refused");
		return -1;
	}
	log_.write(0, "loopback: create room " + config->roomName + " at " + config->serviceAddress);
	return 0;
}

// Answered within the call, so there is no notification to hold or delay: outcomes other than the
// two successes give a null stream at once.
qxrtc::CountedRef<qxrtc::ILocalStream> Service::createLocalStream()
{
	Lock lock(mutex_);
	const Script script = takeScript(Step::kCreateLocalStream);
	Call call = makeCall(CallKind::kCreateLocalStream);
	LoopbackLocalStream *stream = nullptr;
	if (script.outcome == Outcome::kSucceed || script.outcome == Outcome::kSucceedWithoutRoom) {
		// The stream belongs to the room created last. Before any room exists it has none, and its
		// calls are noted with an empty room id.
		stream = keep(new LoopbackLocalStream(lastRoom_));
		streams_.push_back(stream);
		call.streamId = stream->serial();
		call.roomId = lastRoom_ ? lastRoom_->id() : std::string();
	}
	record(std::move(call));
	return qxrtc::CountedRef<qxrtc::ILocalStream>::adopt(stream);
}

void Service::log(int32_t level, const std::string &text)
{
	{
		Lock lock(mutex_);
		Call call = makeCall(CallKind::kLog);
		call.level = level;
		call.text = text;
		record(std::move(call));
	}
	log_.write(level, text);
}

// ---------------------------------------------------------------------------------------
// IRoom and ILocalStream

void Service::setRoomObserver(LoopbackRoom &room, qxrtc::IRoomObserver *observer)
{
	Lock lock(mutex_);
	Call call = makeCall(CallKind::kRoomSetObserver, room.id());
	call.roomObserver = observer;
	record(std::move(call));
	room.observer = observer;
	// Once this returns, the old observer can be destroyed, except when the call comes from the
	// delivery thread, where its callback may still be running.
	waitForDeliveryInProgress(lock);
}

int32_t Service::join(LoopbackRoom &room, const qxrtc::JoinList &publishOptions,
		      const qxrtc::JoinList &subscribeOptions)
{
	Lock lock(mutex_);
	Call call = makeCall(CallKind::kRoomJoin, room.id());
	call.publishOptions = publishOptions;
	call.subscribeOptions = subscribeOptions;
	record(std::move(call));
	answer(Step::kJoin, takeScript(Step::kJoin), &room);
	return 0;
}

// The room counts as left when the notification is delivered, not here. A failing script sends
// nothing at all, so the client goes on waiting.
int32_t Service::leave(LoopbackRoom &room, bool stopPublishing)
{
	Lock lock(mutex_);
	Call call = makeCall(CallKind::kRoomLeave, room.id());
	call.stopPublishing = stopPublishing;
	record(std::move(call));
	answer(Step::kLeave, takeScript(Step::kLeave), &room);
	return 0;
}

int32_t Service::startPublishing(LoopbackRoom &room)
{
	Lock lock(mutex_);
	record(makeCall(CallKind::kRoomStartPublishing, room.id()));
	return 0;
}

// Width and height are just noted, as the recording takes its size from the first frame; the frame
// rate goes on to the recording's header.
int32_t Service::setVideoProfile(LoopbackRoom &room, int32_t width, int32_t height, int32_t fps)
{
	Lock lock(mutex_);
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
	Lock lock(mutex_);
	record(makeCall(CallKind::kRoomId, room.id()));
}

void Service::enableTracks(const LoopbackLocalStream &stream, bool audio, bool video)
{
	Lock lock(mutex_);
	Call call = makeCall(CallKind::kStreamEnableTracks);
	call.streamId = stream.serial();
	call.roomId = stream.room() ? stream.room()->id() : std::string();
	call.audio = audio;
	call.video = video;
	record(std::move(call));
}

void Service::setAudioFormat(const LoopbackLocalStream &stream, bool enabled, int32_t sampleRate, int32_t channels)
{
	Lock lock(mutex_);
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
	Lock lock(mutex_);
	StepState &state = steps_[static_cast<size_t>(step)];
	// Read before the script is moved from. Calls that are already held are not affected by a new
	// script.
	state.remaining = script.times;
	state.script = std::move(script);
}

// Order matters: recordings are closed while rooms and streams can still be summarised, and
// without the mutex, which both steps lock. Then the queue is emptied and a running callback
// awaited before observers and lists are cleared.
void Service::reset()
{
	// Recordings first, while the statistics for their summaries are still there.
	recorder_->pause(false);
	recorder_->close(recordings(true), [this](const std::string &roomId) { return summarize(roomId); });
	Lock lock(mutex_);
	pending_.clear();
	waitForDeliveryInProgress(lock);
	for (StepState &state : steps_) {
		// This also forgets the held calls, which then never get an answer.
		state = StepState{};
	}
	clientObserver_ = nullptr;
	for (LoopbackRoom *room : rooms_) {
		// The client may still hold a room after the reset; without an observer, notifications to
		// it are dropped.
		room->observer = nullptr;
	}
	rooms_.clear();
	lastRoom_ = nullptr;
	streams_.clear();
	calls_.clear();
	delivered_.clear();
	dropped_ = 0;
	recordDirectory_.reset();
	Accounting::instance().reset();
	log_.clearLines();
	// Brings back the scripts and the recording directory from the environment, as at the start. A
	// parse error is not reported a second time.
	if (const char *settings = std::getenv("QXRTC_LOOPBACK")) {
		std::string error;
		applySettingsLocked(lock, settings, error);
	}
	changed_.notify_all();
}

// Returns an empty string on success and the parse error otherwise.
std::string Service::applySettings(const std::string &settings)
{
	Lock lock(mutex_);
	std::string error;
	applySettingsLocked(lock, settings, error);
	return error;
}

void Service::applySettingsLocked(Lock &lock, const std::string &text, std::string &error)
{
	std::optional<Settings> settings = parseSettings(text, error);
	// Text that does not parse puts all steps back to the default, not just the faulty one.
	// Remaining 0 makes scripts from settings last without limit.
	for (size_t i = 0; i < steps_.size(); ++i) {
		steps_[i].script = settings ? settings->scripts[i] : Script{};
		steps_[i].remaining = 0;
	}
	if (settings && settings->recordDirectory) {
		// startRecording locks the mutex itself and touches the disk. Callers must expect other
		// threads to have changed the state when this returns.
		lock.unlock();
		startRecording(*settings->recordDirectory);
		lock.lock();
	}
}

// On the delivery thread it answers for the present moment, since waiting there would hold up all
// deliveries. Elsewhere false means that the time ran out.
bool Service::waitUntilHeld(Step step, std::chrono::milliseconds bound)
{
	Lock lock(mutex_);
	if (onDeliveryThread) {
		return !steps_[static_cast<size_t>(step)].held.empty();
	}
	return changed_.wait_for(lock, bound, [&] { return !steps_[static_cast<size_t>(step)].held.empty(); });
}

// Answers the oldest held call first and returns false when there is none. The script's times is
// not used here.
bool Service::answerHeld(Step step, Script script)
{
	Lock lock(mutex_);
	std::deque<LoopbackRoom *> &held = steps_[static_cast<size_t>(step)].held;
	if (held.empty()) {
		return false;
	}
	LoopbackRoom *room = held.front();
	held.pop_front();
	// Holding again would put the call back at the end of the list; it is left without an answer
	// instead.
	if (script.outcome == Outcome::kHold) {
		script.outcome = Outcome::kNeverAnswer;
	}
	answer(step, script, room);
	return true;
}

int Service::heldCount(Step step)
{
	Lock lock(mutex_);
	return static_cast<int>(steps_[static_cast<size_t>(step)].held.size());
}

// The room is looked up now, not at delivery; an unknown id is queued as null and counted as
// dropped. A fired notification does not overtake answers that are still waiting for their due
// time.
void Service::fire(Notification notification, FireArgs args)
{
	Lock lock(mutex_);
	Pending pending;
	pending.kind = notification;
	pending.code = args.code;
	pending.message = std::move(args.message);
	pending.withoutRoom = args.withoutRoom;
	if (!isClientNotification(notification)) {
		pending.room = findRoom(args.roomId);
	}
	enqueue(std::move(pending), std::chrono::milliseconds(0));
}

// Delayed answers keep the service busy, so one due in 500 ms makes a bound of 100 ms return
// false. Held calls do not count. A callback is itself a delivery, so from there the answer is
// false.
bool Service::waitUntilIdle(std::chrono::milliseconds bound)
{
	if (onDeliveryThread) {
		return false;
	}
	Lock lock(mutex_);
	return changed_.wait_for(lock, bound, [&] { return (pending_.empty() && !inDelivery_) || stopping_; });
}

int64_t Service::droppedNotifications()
{
	Lock lock(mutex_);
	return dropped_;
}

std::vector<Notification> Service::deliveredNotifications()
{
	Lock lock(mutex_);
	return delivered_;
}

// Returns a copy, so the caller can go through it while further calls are being noted.
std::vector<Call> Service::calls()
{
	Lock lock(mutex_);
	return calls_;
}

std::vector<std::string> Service::roomIds()
{
	Lock lock(mutex_);
	std::vector<std::string> ids;
	for (const LoopbackRoom *room : rooms_) {
		if (!room->invited()) {
			ids.push_back(room->id());
		}
	}
	return ids;
}

// Takes no lock of its own, because roomIds does.
int32_t Service::roomsCreated()
{
	return static_cast<int32_t>(roomIds().size());
}

const qxrtc::IRtcClientObserver *Service::clientObserver()
{
	Lock lock(mutex_);
	return clientObserver_;
}

const qxrtc::IRoomObserver *Service::roomObserver(const std::string &roomId)
{
	Lock lock(mutex_);
	const LoopbackRoom *room = findRoom(roomId);
	return room ? room->observer : nullptr;
}

// A null roomId adds up all streams, including those without a room; an id selects the streams of
// that room. The list is copied so that the statistics are gathered without holding the mutex.
MediaStats Service::mediaStats(const std::string *roomId)
{
	std::vector<LoopbackLocalStream *> streams;
	{
		Lock lock(mutex_);
		streams = streams_;
	}
	MediaStats total;
	for (const LoopbackLocalStream *stream : streams) {
		if (!roomId || (stream->room() && stream->room()->id() == *roomId)) {
			mergeMediaStats(total, stream->stats());
		}
	}
	return total;
}

bool Service::startRecording(const std::string &directory)
{
	std::error_code error;
	std::filesystem::create_directories(directory, error);
	// This test decides, not the result of the creation, so a directory that already existed is as
	// good as a new one.
	if (!std::filesystem::is_directory(directory, error)) {
		std::fprintf(stderr, "qxrtc loopback: cannot record into %s\n", directory.c_str());
		return false;
	}
	Lock lock(mutex_);
	// Rooms made from now on are recorded through makeRoom; the loop catches up on existing ones.
	// A room that is already being recorded keeps its files in the earlier directory.
	recordDirectory_ = directory;
	for (LoopbackRoom *room : rooms_) {
		if (!room->invited() && !room->left && !room->recording()) {
			room->setRecording(recorder_->open(directory, room->id()));
		}
	}
	return true;
}

void Service::stopRecording()
{
	{
		Lock lock(mutex_);
		// Cleared before the recordings are collected; otherwise a room created in between would
		// start a recording that this call misses.
		recordDirectory_.reset();
	}
	recorder_->close(recordings(true), [this](const std::string &roomId) { return summarize(roomId); });
}

// The recordings stay with their rooms and go on. The result tells whether a recording directory
// is set, not whether the files were written.
bool Service::flushRecording()
{
	bool recording = false;
	{
		Lock lock(mutex_);
		recording = recordDirectory_.has_value();
	}
	recorder_->flush(recordings(false), [this](const std::string &roomId) { return summarize(roomId); });
	return recording;
}

// With take, the recordings are removed from their rooms, so two callers cannot both close the
// same one. Locks the mutex, so the caller must not hold it.
std::vector<std::shared_ptr<RoomRecording>> Service::recordings(bool take)
{
	Lock lock(mutex_);
	std::vector<std::shared_ptr<RoomRecording>> result;
	for (LoopbackRoom *room : rooms_) {
		if (std::shared_ptr<RoomRecording> recording = take ? room->takeRecording() : room->recording()) {
			result.push_back(std::move(recording));
		}
	}
	return result;
}

// Called by the recorder on the thread that closes or flushes, with neither mutex held.
std::string Service::summarize(const std::string &roomId)
{
	const MediaStats stats = mediaStats(&roomId);
	nlohmann::json sizes = nlohmann::json::array();
	for (const auto &[width, height] : stats.videoSizes) {
		// Two numbers become an array such as [1280, 720], while the pairs with a leading string
		// in the loop below become an object with named members.
		sizes.push_back({width, height});
	}
	nlohmann::json audioFormats = nlohmann::json::array();
	for (const auto &[rate, channels] : stats.audioFormats) {
		audioFormats.push_back({{"sampleRate", rate}, {"channels", channels}});
	}
	nlohmann::json video = trackJson(stats.video);
	video["formats"] = stats.videoFormats;
	video["sizes"] = sizes;
	nlohmann::json audio = trackJson(stats.audio);
	audio["formats"] = audioFormats;
	const nlohmann::json summary = {{"room", roomId}, {"video", video}, {"audio", audio}};
	return summary.dump(2);
}

} // namespace qxrtc_loopback::detail
