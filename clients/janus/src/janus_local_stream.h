#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "qxrtc_common/counted.h"
#include "publish_pipeline.h"
#include "qxrtc/local_stream.h"

namespace qxrtc_janus {

// What a local stream pushes into: the pipeline of the room publishing it, once there is one.
class StreamCore {
public:
	void setPipeline(std::shared_ptr<PublishPipeline> pipeline);
	void pushVideo(const RtcVideoFrame &frame);
	void pushAudio(const RtcAudioFrame &frame);

private:
	std::shared_ptr<PublishPipeline> current();

	std::mutex mutex;
	std::shared_ptr<PublishPipeline> publishing; // guarded by `mutex`
};

// A local stream: the media handed to the room it was made for. The pushes copy the record
// and return; `enableTracks` and `setAudioFormat` are taken from the records themselves.
class JanusLocalStream final : public qxrtc_common::Counted<qxrtc::ILocalStream> {
public:
	explicit JanusLocalStream(std::shared_ptr<StreamCore> core);

	void enableTracks(bool audio, bool video) override;
	void pushVideoFrame(const RtcVideoFrame *frame) override;
	void setAudioFormat(bool enabled, int32_t sampleRate, int32_t channels) override;
	void pushAudioFrame(const RtcAudioFrame *frame) override;

private:
	const std::shared_ptr<StreamCore> stream;
	std::atomic<bool> audioOn{true};
	std::atomic<bool> videoOn{true};
};

} // namespace qxrtc_janus
