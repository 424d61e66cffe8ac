#include "objects.h"

#include <algorithm>

#include "frame_check.h"
#include "service.h"

namespace qxrtc_loopback::detail {

int32_t LoopbackClient::initialize(const qxrtc::RtcClientConfig *config)
{
	return Service::instance().initialize(config);
}

int32_t LoopbackClient::login(const std::string &userId, const std::string &token)
{
	return Service::instance().login(userId, token);
}

int32_t LoopbackClient::createRoom(const qxrtc::RoomConfig *config)
{
	return Service::instance().createRoom(config);
}

qxrtc::CountedRef<qxrtc::ILocalStream> LoopbackClient::createLocalStream()
{
	return Service::instance().createLocalStream();
}

void LoopbackClient::log(int32_t level, const std::string &text)
{
	Service::instance().log(level, text);
}

LoopbackRoom::LoopbackRoom(std::string id, bool invited)
    : Counted(ObjectKind::kRoom), ownId(std::move(id)), byInvitation(invited)
{
}

void LoopbackRoom::setObserver(qxrtc::IRoomObserver *newObserver)
{
	Service::instance().setRoomObserver(*this, newObserver);
}

int32_t LoopbackRoom::join(const qxrtc::JoinList &publishOptions, const qxrtc::JoinList &subscribeOptions)
{
	return Service::instance().join(*this, publishOptions, subscribeOptions);
}

int32_t LoopbackRoom::leave(bool stopPublishing)
{
	return Service::instance().leave(*this, stopPublishing);
}

int32_t LoopbackRoom::startPublishing()
{
	return Service::instance().startPublishing(*this);
}

int32_t LoopbackRoom::setVideoProfile(int32_t width, int32_t height, int32_t fps)
{
	return Service::instance().setVideoProfile(*this, width, height, fps);
}

const std::string &LoopbackRoom::roomId() const
{
	Service::instance().noteRoomId(*this);
	return ownId;
}

qxrtc::IRoomObserver *LoopbackRoom::observer() const
{
	std::lock_guard lock(mutex);
	return roomObserver;
}

void LoopbackRoom::assignObserver(qxrtc::IRoomObserver *newObserver)
{
	std::lock_guard lock(mutex);
	roomObserver = newObserver;
}

bool LoopbackRoom::awaitsRecording() const
{
	std::lock_guard lock(mutex);
	return !byInvitation && !left && !activeRecording;
}

std::shared_ptr<RoomRecording> LoopbackRoom::markLeft()
{
	std::lock_guard lock(mutex);
	left = true;
	return std::exchange(activeRecording, nullptr);
}

std::shared_ptr<RoomRecording> LoopbackRoom::recording() const
{
	std::lock_guard lock(mutex);
	return activeRecording;
}

void LoopbackRoom::setRecording(std::shared_ptr<RoomRecording> newRecording)
{
	std::lock_guard lock(mutex);
	activeRecording = std::move(newRecording);
}

std::shared_ptr<RoomRecording> LoopbackRoom::takeRecording()
{
	std::lock_guard lock(mutex);
	return std::exchange(activeRecording, nullptr);
}

LoopbackLocalStream::LoopbackLocalStream(LoopbackRoom *attributedTo)
    : Counted(ObjectKind::kLocalStream), attributedRoom(attributedTo)
{
}

void LoopbackLocalStream::enableTracks(bool audio, bool video)
{
	Service::instance().enableTracks(*this, audio, video);
}

void LoopbackLocalStream::setAudioFormat(bool enabled, int32_t sampleRate, int32_t channels)
{
	Service::instance().setAudioFormat(*this, enabled, sampleRate, channels);
}

template <class Frame>
RoomRecording::Offer
LoopbackLocalStream::offerToRecording(const Frame &frame,
				      RoomRecording::Offer (RoomRecording::*offer)(const Frame &)) const
{
	if (attributedRoom) {
		if (std::shared_ptr<RoomRecording> recording = attributedRoom->recording()) {
			return (*recording.*offer)(frame);
		}
	}
	return RoomRecording::Offer::kNotRecording;
}

void LoopbackLocalStream::pushVideoFrame(const RtcVideoFrame *frame)
{
	if (const std::optional<RejectReason> reason = checkVideoFrame(frame)) {
		videoTrack.reject(*reason);
		return;
	}
	videoTrack.accept(frame->timestamp, offerToRecording(*frame, &RoomRecording::offerVideo), frame->format,
			  {frame->width, frame->height});
}

void LoopbackLocalStream::pushAudioFrame(const RtcAudioFrame *frame)
{
	if (const std::optional<RejectReason> reason = checkAudioFrame(frame)) {
		audioTrack.reject(*reason);
		return;
	}
	audioTrack.accept(frame->timestamp, offerToRecording(*frame, &RoomRecording::offerAudio),
			  {frame->sampleRate, frame->channels});
}

MediaStats LoopbackLocalStream::stats() const
{
	MediaStats stats;
	videoTrack.read(stats.video, stats.videoFormats, stats.videoSizes);
	audioTrack.read(stats.audio, stats.audioFormats);
	return stats;
}

namespace {

void mergeTrack(TrackStats &total, const TrackStats &part)
{
	if (part.accepted > 0) {
		if (total.accepted == 0) {
			total.firstTimestamp = part.firstTimestamp;
		}
		total.lastTimestamp = part.lastTimestamp;
	}
	total.accepted += part.accepted;
	total.rejected += part.rejected;
	for (size_t i = 0; i < total.rejectedBy.size(); ++i) {
		total.rejectedBy[i] += part.rejectedBy[i];
	}
	total.recorded += part.recorded;
	total.droppedFromRecording += part.droppedFromRecording;
}

} // namespace

void mergeMediaStats(MediaStats &total, const MediaStats &part)
{
	mergeTrack(total.video, part.video);
	mergeTrack(total.audio, part.audio);
	for (int32_t format : part.videoFormats) {
		qxrtc_common::noteDistinct(total.videoFormats, format);
	}
	for (const auto &size : part.videoSizes) {
		qxrtc_common::noteDistinct(total.videoSizes, size);
	}
	for (const auto &format : part.audioFormats) {
		qxrtc_common::noteDistinct(total.audioFormats, format);
	}
}

} // namespace qxrtc_loopback::detail
