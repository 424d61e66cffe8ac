#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "counted.h"
#include "qxrtc/local_stream.h"
#include "qxrtc/room.h"
#include "qxrtc/rtc_client.h"
#include "qxrtc_loopback/loopback_control.h"
#include "recorder.h"

// The loopback's implementations of the client library's interfaces. The control calls
// forward to the Service, which owns all state; the push path stays within the stream.
// Objects are never freed (see RefCount).

namespace qxrtc_loopback::detail {

class Service;

class LoopbackClient final : public qxrtc::IRtcClient {
public:
	int32_t initialize(const qxrtc::RtcClientConfig *config) override;
	int32_t login(const std::string &userId, const std::string &token) override;
	int32_t createRoom(const qxrtc::RoomConfig *config) override;
	qxrtc::CountedRef<qxrtc::ILocalStream> createLocalStream() override;
	void log(int32_t level, const std::string &text) override;
};

class LoopbackRoom final : public Counted<qxrtc::IRoom> {
public:
	LoopbackRoom(std::string id, bool invited);

	void setObserver(qxrtc::IRoomObserver *observer) override;
	int32_t join(const qxrtc::JoinList &publishOptions, const qxrtc::JoinList &subscribeOptions) override;
	int32_t leave(bool stopPublishing) override;
	int32_t startPublishing() override;
	int32_t setVideoProfile(int32_t width, int32_t height, int32_t fps) override;
	const std::string &roomId() const override;

	const std::string &id() const { return id_; }
	bool invited() const { return invited_; }

	// The room's recording, if it is being recorded. Any thread.
	std::shared_ptr<RoomRecording> recording() const;
	void setRecording(std::shared_ptr<RoomRecording> recording);
	std::shared_ptr<RoomRecording> takeRecording();

	// Guarded by the Service's mutex.
	qxrtc::IRoomObserver *observer = nullptr;
	bool left = false;

private:
	const std::string id_;
	const bool invited_;
	mutable std::mutex recordingMutex_;
	std::shared_ptr<RoomRecording> recording_;
};

// One track's counts. Each track has its own lock, so that the video and audio threads
// never wait for each other.
class TrackAccumulator {
public:
	void accept(uint64_t timestamp, RoomRecording::Offer offer);
	void reject(RejectReason reason);
	TrackStats stats() const;

	// Adds `value` to `seen` unless it is there; the caller holds the lock (see `locked`).
	template <class T> static void note(std::vector<T> &seen, const T &value)
	{
		for (const T &v : seen) {
			if (v == value) {
				return;
			}
		}
		seen.push_back(value);
	}

	mutable std::mutex mutex;
	TrackStats counts;
};

class LoopbackLocalStream final : public Counted<qxrtc::ILocalStream> {
public:
	explicit LoopbackLocalStream(LoopbackRoom *room);

	void enableTracks(bool audio, bool video) override;
	void pushVideoFrame(const RtcVideoFrame *frame) override;
	void setAudioFormat(bool enabled, int32_t sampleRate, int32_t channels) override;
	void pushAudioFrame(const RtcAudioFrame *frame) override;

	// The room the stream's media is counted for; null when it was made with no room.
	LoopbackRoom *room() const { return room_; }
	MediaStats stats() const;

private:
	LoopbackRoom *const room_;
	TrackAccumulator video_;
	TrackAccumulator audio_;
	// Guarded by the tracks' own locks.
	std::vector<int32_t> videoFormats_;
	std::vector<std::pair<int32_t, int32_t>> videoSizes_;
	std::vector<std::pair<int32_t, int32_t>> audioFormats_;
};

class LoopbackRemoteStream final : public Counted<qxrtc::IRemoteStream> {
public:
	explicit LoopbackRemoteStream(std::string id) : Counted(ObjectKind::kRemoteStream), id_(std::move(id)) {}
	const std::string &streamId() const override { return id_; }

private:
	const std::string id_;
};

class LoopbackParticipant final : public Counted<qxrtc::IParticipant> {
public:
	explicit LoopbackParticipant(std::string id) : Counted(ObjectKind::kParticipant), id_(std::move(id)) {}
	const std::string &userId() const override { return id_; }

private:
	const std::string id_;
};

// Adds the counts of `part` to `total`; timestamps span both.
void mergeMediaStats(MediaStats &total, const MediaStats &part);

} // namespace qxrtc_loopback::detail
