#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qxrtc_common/counted.h"
#include "qxrtc/local_stream.h"
#include "qxrtc/room.h"
#include "qxrtc/rtc_client.h"
#include "qxrtc_loopback/loopback_control.h"
#include "qxrtc_common/recorder.h"
#include "qxrtc_common/track_tally.h"

// The loopback's implementations of the client library's interfaces. The control calls
// forward to the Service; the push path stays within the stream. Objects are never freed
// (see qxrtc_common::RefCount).

namespace qxrtc_loopback::detail {

using qxrtc_common::RoomRecording;

class LoopbackClient final : public qxrtc::IRtcClient {
public:
	int32_t initialize(const qxrtc::RtcClientConfig *config) override;
	int32_t login(const std::string &userId, const std::string &token) override;
	int32_t createRoom(const qxrtc::RoomConfig *config) override;
	qxrtc::CountedRef<qxrtc::ILocalStream> createLocalStream() override;
	void log(int32_t level, const std::string &text) override;
};

// A room, and what the service keeps of it: its observer, whether its leave was answered,
// and its recording. Any thread.
class LoopbackRoom final : public qxrtc_common::Counted<qxrtc::IRoom> {
public:
	LoopbackRoom(std::string id, bool invited);

	void setObserver(qxrtc::IRoomObserver *newObserver) override;
	int32_t join(const qxrtc::JoinList &publishOptions, const qxrtc::JoinList &subscribeOptions) override;
	int32_t leave(bool stopPublishing) override;
	int32_t startPublishing() override;
	int32_t setVideoProfile(int32_t width, int32_t height, int32_t fps) override;
	const std::string &roomId() const override;

	const std::string &id() const { return ownId; }
	bool invited() const { return byInvitation; }

	// The observer that the room's notifications go to; the Service sets it.
	qxrtc::IRoomObserver *observer() const;
	void assignObserver(qxrtc::IRoomObserver *newObserver);

	// Whether the room should record now: made by createRoom, not left, not recording yet.
	bool awaitsRecording() const;
	// The room's leave is answered: the service lets it go. Returns its recording, if any.
	std::shared_ptr<RoomRecording> markLeft();

	// The room's recording, if it is being recorded.
	std::shared_ptr<RoomRecording> recording() const;
	void setRecording(std::shared_ptr<RoomRecording> newRecording);
	std::shared_ptr<RoomRecording> takeRecording();

private:
	const std::string ownId;
	const bool byInvitation;
	mutable std::mutex mutex;
	// Guarded by `mutex`.
	qxrtc::IRoomObserver *roomObserver = nullptr;
	bool left = false;
	std::shared_ptr<RoomRecording> activeRecording;
};

class LoopbackLocalStream final : public qxrtc_common::Counted<qxrtc::ILocalStream> {
public:
	explicit LoopbackLocalStream(LoopbackRoom *attributedTo);

	void enableTracks(bool audio, bool video) override;
	void pushVideoFrame(const RtcVideoFrame *frame) override;
	void setAudioFormat(bool enabled, int32_t sampleRate, int32_t channels) override;
	void pushAudioFrame(const RtcAudioFrame *frame) override;

	// The room the stream's media is counted for; null when it was made with no room.
	LoopbackRoom *room() const { return attributedRoom; }
	MediaStats stats() const;

private:
	// What the room's recording, if any, did with a good record.
	template <class Frame>
	RoomRecording::Offer offerToRecording(const Frame &frame,
					      RoomRecording::Offer (RoomRecording::*offer)(const Frame &)) const;

	LoopbackRoom *const attributedRoom;
	qxrtc_common::VideoTally videoTrack;
	qxrtc_common::AudioTally audioTrack;
};

class LoopbackRemoteStream final : public qxrtc_common::Counted<qxrtc::IRemoteStream> {
public:
	explicit LoopbackRemoteStream(std::string id) : Counted(ObjectKind::kRemoteStream), ownId(std::move(id)) {}
	const std::string &streamId() const override { return ownId; }

private:
	const std::string ownId;
};

class LoopbackParticipant final : public qxrtc_common::Counted<qxrtc::IParticipant> {
public:
	explicit LoopbackParticipant(std::string id) : Counted(ObjectKind::kParticipant), ownId(std::move(id)) {}
	const std::string &userId() const override { return ownId; }

private:
	const std::string ownId;
};

// Adds the counts of `part` to `total`; timestamps span both.
void mergeMediaStats(MediaStats &total, const MediaStats &part);

} // namespace qxrtc_loopback::detail
