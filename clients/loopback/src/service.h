#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delivery.h"
#include "qxrtc_common/media_log.h"
#include "objects.h"
#include "qxrtc_loopback/loopback_control.h"
#include "qxrtc_common/recorder.h"
#include "scripts.h"

namespace qxrtc_loopback::detail {

// The loopback "service": what the client library's calls do, the records of them, the
// rooms and streams of the current epoch, and the control API over them, with its parts
// (the scripts, the delivery thread, the recording). Its mutex guards its state and that
// of its parts; it is never held while an observer is called, while the disk is written,
// or on the media push path.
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
	std::vector<LogLine> logLines() { return mediaLog.lines(); }
	MediaStats mediaStats(const std::string *roomId);
	int32_t roomsCreated();

	// Recording (service_recording.cpp).
	bool startRecording(const std::string &directory);
	void stopRecording();
	bool flushRecording();
	void pauseWriter(bool paused) { recorder->pause(paused); }

private:
	using Lock = std::unique_lock<std::mutex>;

	Service();
	~Service() = delete;

	static void atExit();
	void shutdown();

	// What delivering `pending` calls (Delivery::Prepare).
	std::function<void()> prepare(Lock &lock, const Pending &pending);
	std::function<void()> prepareForClient(const Pending &pending);
	// The observer of the room `pending` is for, or null. Makes the recording final
	// first when the notification answers the room's leave.
	qxrtc::IRoomObserver *roomObserverFor(Lock &lock, const Pending &pending);

	void answer(Step step, const Script &script, LoopbackRoom *room);
	void record(Call call);
	LoopbackRoom *makeRoom(bool invited);
	// Keeps a counted object for the life of the process (see qxrtc_common::RefCount); returns it.
	template <class T> T *keep(T *object)
	{
		keptObjects.push_back(object);
		return object;
	}
	LoopbackRoom *findRoom(const std::string &roomId);
	void applySettingsLocked(Lock &lock, const std::string &settings, std::string &error);

	std::vector<std::shared_ptr<RoomRecording>> recordings(bool take);
	// Makes the files of `finished` final, with their summaries; `close` ends them too.
	void finishRecordings(const std::vector<std::shared_ptr<RoomRecording>> &finished, bool close);

	LoopbackClient client;
	qxrtc_common::MediaLog mediaLog;
	qxrtc_common::Recorder *const recorder;

	std::mutex mutex;
	// Guarded by `mutex`.
	Scripts scripts;
	qxrtc::IRtcClientObserver *currentClientObserver = nullptr;
	std::vector<LoopbackRoom *> rooms;          // of this epoch, in order of creation
	LoopbackRoom *lastRoom = nullptr;           // created last by createRoom
	std::vector<LoopbackLocalStream *> streams; // of this epoch
	std::vector<const void *> keptObjects;      // every counted object made; never cleared
	std::vector<Call> callRecords;
	std::optional<std::string> recordDirectory;
	uint64_t nextRoomNumber = 1;
	uint64_t nextObjectNumber = 1;
	// Last: its thread starts with it.
	Delivery delivery;
};

} // namespace qxrtc_loopback::detail
