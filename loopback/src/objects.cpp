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
    : Counted(ObjectKind::kRoom), id_(std::move(id)), invited_(invited)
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
	return id_;
}

std::shared_ptr<RoomRecording> LoopbackRoom::recording() const
{
	std::lock_guard lock(recordingMutex_);
	return recording_;
}

void LoopbackRoom::setRecording(std::shared_ptr<RoomRecording> recording)
{
	std::lock_guard lock(recordingMutex_);
	recording_ = std::move(recording);
}

std::shared_ptr<RoomRecording> LoopbackRoom::takeRecording()
{
	std::lock_guard lock(recordingMutex_);
	return std::exchange(recording_, nullptr);
}

void TrackAccumulator::accept(uint64_t timestamp, RoomRecording::Offer offer)
{
	if (counts.accepted++ == 0) {
		counts.firstTimestamp = timestamp;
	}
	counts.lastTimestamp = timestamp;
	if (offer == RoomRecording::Offer::kRecorded) {
		++counts.recorded;
	} else if (offer == RoomRecording::Offer::kDropped) {
		++counts.droppedFromRecording;
	}
}

void TrackAccumulator::reject(RejectReason reason)
{
	++counts.rejected;
	++counts.rejectedBy[static_cast<size_t>(reason)];
}

TrackStats TrackAccumulator::stats() const
{
	std::lock_guard lock(mutex);
	return counts;
}

LoopbackLocalStream::LoopbackLocalStream(LoopbackRoom *room) : Counted(ObjectKind::kLocalStream), room_(room) {}

void LoopbackLocalStream::enableTracks(bool audio, bool video)
{
	Service::instance().enableTracks(*this, audio, video);
}

void LoopbackLocalStream::setAudioFormat(bool enabled, int32_t sampleRate, int32_t channels)
{
	Service::instance().setAudioFormat(*this, enabled, sampleRate, channels);
}

void LoopbackLocalStream::pushVideoFrame(const RtcVideoFrame *frame)
{
	if (const std::optional<RejectReason> reason = checkVideoFrame(frame)) {
		std::lock_guard lock(video_.mutex);
		video_.reject(*reason);
		return;
	}
	RoomRecording::Offer offer = RoomRecording::Offer::kNotRecording;
	if (room_) {
		if (std::shared_ptr<RoomRecording> recording = room_->recording()) {
			offer = recording->offerVideo(*frame);
		}
	}
	std::lock_guard lock(video_.mutex);
	video_.accept(frame->timestamp, offer);
	TrackAccumulator::note(videoFormats_, frame->format);
	TrackAccumulator::note(videoSizes_, {frame->width, frame->height});
}

void LoopbackLocalStream::pushAudioFrame(const RtcAudioFrame *frame)
{
	if (const std::optional<RejectReason> reason = checkAudioFrame(frame)) {
		std::lock_guard lock(audio_.mutex);
		audio_.reject(*reason);
		return;
	}
	RoomRecording::Offer offer = RoomRecording::Offer::kNotRecording;
	if (room_) {
		if (std::shared_ptr<RoomRecording> recording = room_->recording()) {
			offer = recording->offerAudio(*frame);
		}
	}
	std::lock_guard lock(audio_.mutex);
	audio_.accept(frame->timestamp, offer);
	TrackAccumulator::note(audioFormats_, {frame->sampleRate, frame->channels});
}

MediaStats LoopbackLocalStream::stats() const
{
	MediaStats stats;
	{
		std::lock_guard lock(video_.mutex);
		stats.video = video_.counts;
		stats.videoFormats = videoFormats_;
		stats.videoSizes = videoSizes_;
	}
	{
		std::lock_guard lock(audio_.mutex);
		stats.audio = audio_.counts;
		stats.audioFormats = audioFormats_;
	}
	return stats;
}

namespace {

// Timestamps are not compared, so parts must be merged in time order. A total of 10 accepted
// spanning 100 to 500 and a part of 5 spanning 600 to 900 give 15 spanning 100 to 900. The
// timestamps are settled before `accepted` is added, because an empty total is recognised by its
// count of 0.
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
		TrackAccumulator::note(total.videoFormats, format);
	}
	for (const auto &size : part.videoSizes) {
		TrackAccumulator::note(total.videoSizes, size);
	}
	for (const auto &format : part.audioFormats) {
		TrackAccumulator::note(total.audioFormats, format);
	}
}

} // namespace qxrtc_loopback::detail
