#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media_log.h"
#include "objects.h"
#include "qxrtc_loopback/loopback_control.h"
#include "recorder.h"

namespace qxrtc_loopback::detail {

// The loopback "service": the scripts, the notifications queued for the delivery thread,
// the records of what was called, the rooms and streams of the current epoch and the
// recording. One mutex guards all of it; it is never held while an observer is called,
// while the disk is written, or on the media push path.
//
// Made at first use and never destroyed; an exit handler stops the delivery thread and
// makes the recordings final, so that nothing runs during the destruction of statics.
class Service {
public:
	static Service &instance();

	// IRtcClient.
	qxrtc::IRtcClient *createClient();
	int32_t initialize(const qxrtc::RtcClientConfig *config);
	int32_t login(const std::string &userId, const std::string &token);
	int32_t createRoom(const qxrtc::RoomConfig *config);
	qxrtc::CountedRef<qxrtc::ILocalStream> createLocalStream();
	void log(int32_t level, const std::string &text);

	// IRoom and ILocalStream control calls.
	void setRoomObserver(LoopbackRoom &room, qxrtc::IRoomObserver *observer);
	int32_t join(LoopbackRoom &room, const qxrtc::JoinList &publishOptions,
		     const qxrtc::JoinList &subscribeOptions);
	int32_t leave(LoopbackRoom &room, bool stopPublishing);
	int32_t startPublishing(LoopbackRoom &room);
	int32_t setVideoProfile(LoopbackRoom &room, int32_t width, int32_t height, int32_t fps);
	void noteRoomId(const LoopbackRoom &room);
	void enableTracks(const LoopbackLocalStream &stream, bool audio, bool video);
	void setAudioFormat(const LoopbackLocalStream &stream, bool enabled, int32_t sampleRate, int32_t channels);

	// The control API (loopback_control.h).
	void setScript(Step step, Script script);
	void reset();
	std::string applySettings(const std::string &settings);
	bool waitUntilHeld(Step step, std::chrono::milliseconds bound);
	bool answerHeld(Step step, Script script);
	int heldCount(Step step);
	void fire(Notification notification, FireArgs args);
	bool waitUntilIdle(std::chrono::milliseconds bound);
	int64_t droppedNotifications();
	std::vector<Notification> deliveredNotifications();
	std::vector<Call> calls();
	std::vector<std::string> roomIds();
	const qxrtc::IRtcClientObserver *clientObserver();
	const qxrtc::IRoomObserver *roomObserver(const std::string &roomId);
	std::vector<LogLine> logLines() { return log_.lines(); }
	MediaStats mediaStats(const std::string *roomId);
	int32_t roomsCreated();
	bool startRecording(const std::string &directory);
	void stopRecording();
	bool flushRecording();
	void pauseWriter(bool paused) { recorder_->pause(paused); }

private:
	struct Pending {
		std::chrono::steady_clock::time_point due;
		Notification kind{};
		int32_t code = 0;
		std::string message;
		bool withoutRoom = false;
		LoopbackRoom *room = nullptr;
	};
	struct StepState {
		Script script;
		int remaining = 0; // calls left before the default script returns; 0: no limit
		std::deque<LoopbackRoom *> held;
	};
	using Lock = std::unique_lock<std::mutex>;

	Service();
	~Service() = delete;

	static void atExit();
	void shutdown();

	void runDelivery();
	void deliver(Lock &lock, Pending pending);
	void deliverToRoom(Lock &lock, const Pending &pending);
	// Waits until a delivery in progress now is over, unless called from the delivery
	// thread itself (then it is the caller's own).
	void waitForDeliveryInProgress(Lock &lock);

	Script takeScript(Step step);
	void answer(Step step, const Script &script, LoopbackRoom *room);
	void enqueue(Pending pending, std::chrono::milliseconds delay);
	void record(Call call);
	LoopbackRoom *makeRoom(bool invited);
	// Keeps a counted object for the life of the process (see RefCount); returns it.
	template <class T> T *keep(T *object)
	{
		keptObjects_.push_back(object);
		return object;
	}
	LoopbackRoom *findRoom(const std::string &roomId);
	void applySettingsLocked(Lock &lock, const std::string &settings, std::string &error);
	std::vector<std::shared_ptr<RoomRecording>> recordings(bool take);
	std::string summarize(const std::string &roomId);

	LoopbackClient client_;
	MediaLog log_;
	Recorder *const recorder_;

	std::mutex mutex_;
	std::condition_variable changed_;
	std::array<StepState, kStepCount> steps_;
	std::deque<Pending> pending_;
	bool inDelivery_ = false;
	uint64_t deliveries_ = 0;
	bool stopping_ = false;
	qxrtc::IRtcClientObserver *clientObserver_ = nullptr;
	std::vector<LoopbackRoom *> rooms_;          // of this epoch, in order of creation
	LoopbackRoom *lastRoom_ = nullptr;           // created last by createRoom
	std::vector<LoopbackLocalStream *> streams_; // of this epoch
	std::vector<const void *> keptObjects_;      // every counted object made; never cleared
	std::vector<Call> calls_;
	std::vector<Notification> delivered_;
	int64_t dropped_ = 0;
	std::optional<std::string> recordDirectory_;
	uint64_t nextRoomNumber_ = 1;
	uint64_t nextObjectNumber_ = 1;
	std::thread delivery_;
};

} // namespace qxrtc_loopback::detail
