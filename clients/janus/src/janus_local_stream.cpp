/*
 * Hands the host's media frames to whichever pipeline currently publishes the stream.
 * JanusLocalStream drops null frames and those of a disabled track, and StreamCore passes the rest
 * on, or counts them when no pipeline is set.
 */
#include "janus_local_stream.h"

#include "library.h"

namespace qxrtc_janus {

void StreamCore::setPipeline(std::shared_ptr<PublishPipeline> pipeline)
{
	// Declared before the lock, so it is destroyed after the unlock: if this was the last
	// reference, the old pipeline is torn down without holding the mutex.
	std::shared_ptr<PublishPipeline> previous;
	std::lock_guard lock(mutex);
	previous = std::exchange(publishing, std::move(pipeline));
}

// Returns a counted copy, so a push runs outside the lock and its pipeline stays alive even if
// setPipeline swaps it meanwhile.
std::shared_ptr<PublishPipeline> StreamCore::current()
{
	std::lock_guard lock(mutex);
	return publishing;
}

void StreamCore::pushVideo(const RtcVideoFrame &frame)
{
	if (const std::shared_ptr<PublishPipeline> pipeline = current()) {
		pipeline->pushVideo(frame);
	} else {
		Library::instance().counters().pushedWithoutPublishing.fetch_add(1, std::memory_order_relaxed);
	}
}

void StreamCore::pushAudio(const RtcAudioFrame &frame)
{
	if (const std::shared_ptr<PublishPipeline> pipeline = current()) {
		pipeline->pushAudio(frame);
	} else {
		Library::instance().counters().pushedWithoutPublishing.fetch_add(1, std::memory_order_relaxed);
	}
}

JanusLocalStream::JanusLocalStream(std::shared_ptr<StreamCore> core)
    : Counted(qxrtc_common::ObjectKind::kLocalStream), stream(std::move(core))
{
}

void JanusLocalStream::enableTracks(bool audio, bool video)
{
	audioOn.store(audio, std::memory_order_relaxed);
	videoOn.store(video, std::memory_order_relaxed);
}

void JanusLocalStream::pushVideoFrame(const RtcVideoFrame *frame)
{
	if (frame && videoOn.load(std::memory_order_relaxed)) {
		stream->pushVideo(*frame);
	}
}

void JanusLocalStream::setAudioFormat(bool enabled, int32_t, int32_t)
{
	audioOn.store(enabled, std::memory_order_relaxed);
}

void JanusLocalStream::pushAudioFrame(const RtcAudioFrame *frame)
{
	if (frame && audioOn.load(std::memory_order_relaxed)) {
		stream->pushAudio(*frame);
	}
}

} // namespace qxrtc_janus
