#pragma once

#include <cstdint>
#include <string>

#include "janus_settings.h"

// How the library encodes what it publishes, as gst-launch fragments: one definition for its
// publish pipeline and for anything that must encode exactly alike (the benchmark's bare
// encode, the baseline the library is measured against).
namespace qxrtc_janus {

inline constexpr int32_t kDefaultFps = 30;
inline constexpr int32_t kMaxFps = 240;
inline constexpr int kKeyframeSeconds = 2;

// A raw source whose pushes block its feeder, never a push: one buffer waits in it at most.
std::string appSourceDescription(const std::string &name);
// Raw video (any size and format) -> converter, scaler, a capsfilter named "videosize" for
// the encoded size, the encoder named "encoder", the payloader and its RTP caps with `ssrc`.
std::string videoEncodeDescription(VideoCodec codec, uint32_t ssrc);
// How many threads the VP8 encoder gets at this size. libvpx's extra threads busy-wait: below
// 1080p each costs more CPU than it saves (720p30, 5 s: 1.3 s with one thread, 3.8 s with four),
// while one thread alone falls behind at 1080p60.
int vp8EncoderThreads(int32_t width, int32_t height);
// Raw audio -> 48 kHz stereo -> Opus, the payloader and its RTP caps with `ssrc`.
std::string audioEncodeDescription(uint32_t ssrc);

} // namespace qxrtc_janus
