/*
 * Writes the text of the pipeline's fragments: appsrc, video encoder and audio encoder, each
 * encoder ending in RTP caps. The publish pipeline joins them and later finds elements by the
 * names given here.
 */
#include "media_encoding.h"

#include <algorithm>
#include <thread>

namespace qxrtc_janus {
namespace {

// The two payload types differ because both tracks share one bundled transport.
constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;
constexpr int kVideoBitrateKbps = 2500;
constexpr int kAudioBitrate = 64000;

} // namespace

std::string appSourceDescription(const std::string &name)
{
	return "appsrc name=" + name +
	       " is-live=true format=time do-timestamp=false block=true max-buffers=1 max-bytes=0 emit-signals=false";
}

std::string videoEncodeDescription(VideoCodec codec, uint32_t ssrc)
{
	// `hardware_concurrency` may return 0 when unknown, which becomes 1; 16 cores become 4.
	const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
	// Counted in frames: 30 a second for 2 seconds gives 60.
	const std::string keyframes = std::to_string(kDefaultFps * kKeyframeSeconds);
	const std::string scaled = "videoconvert ! videoscale ! capsfilter name=videosize ! ";
	if (codec == VideoCodec::kH264) {
		return scaled + "x264enc name=encoder speed-preset=veryfast tune=zerolatency key-int-max=" + keyframes +
		       " bitrate=" + std::to_string(kVideoBitrateKbps) + " threads=" + std::to_string(threads) +
		       " ! video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1"
		       " aggregate-mode=zero-latency ! application/x-rtp,media=video,encoding-name=H264,payload=" +
		       std::to_string(kVideoPayload) + ",clock-rate=90000,packetization-mode=(string)1,ssrc=(uint)" +
		       std::to_string(ssrc);
	}
	// The size is not known yet, so 0 by 0 gives one thread until a profile is set. vp8enc takes
	// bits per second where x264enc takes kilobits, hence 2500 times 1000.
	return scaled + "vp8enc name=encoder deadline=1 cpu-used=8 lag-in-frames=0 end-usage=cbr threads=" +
	       std::to_string(vp8EncoderThreads(0, 0)) + " keyframe-max-dist=" + keyframes +
	       " target-bitrate=" + std::to_string(kVideoBitrateKbps * 1000) +
	       " ! rtpvp8pay ! application/x-rtp,media=video,encoding-name=VP8,payload=" +
	       std::to_string(kVideoPayload) + ",clock-rate=90000,ssrc=(uint)" + std::to_string(ssrc);
}

int vp8EncoderThreads(int32_t width, int32_t height)
{
	// Widened before multiplying, so large sides cannot overflow. 1280x720 is 921600 and not above
	// the limit; 1920x1080 is 2073600 and gets two threads if there is a second core.
	const bool aboveHd = int64_t{width} * height > int64_t{1280} * 720;
	return aboveHd && std::thread::hardware_concurrency() > 1 ? 2 : 1;
}

std::string audioEncodeDescription(uint32_t ssrc)
{
	return "audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! opusenc bitrate=" +
	       std::to_string(kAudioBitrate) +
	       " ! rtpopuspay ! application/x-rtp,media=audio,encoding-name=OPUS,payload=" +
	       std::to_string(kAudioPayload) + ",clock-rate=48000,encoding-params=(string)2,ssrc=(uint)" +
	       std::to_string(ssrc);
}

} // namespace qxrtc_janus
