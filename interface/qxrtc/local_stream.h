#pragma once

#include <cstdint>

#include "counted_ref.h"
#include "media_frames.h"

namespace qxrtc {

// The local media that a joined room publishes. Counted.
//
// The push operations may be called from two host media threads at once, concurrently
// with every other call; a frame is read during the call only.
class ILocalStream : public ICounted {
public:
	virtual void enableTracks(bool audio, bool video) = 0;
	virtual void pushVideoFrame(const RtcVideoFrame *frame) = 0;
	virtual void setAudioFormat(bool enabled, int32_t sampleRate, int32_t channels) = 0;
	virtual void pushAudioFrame(const RtcAudioFrame *frame) = 0;

protected:
	~ILocalStream() = default;
};

} // namespace qxrtc
