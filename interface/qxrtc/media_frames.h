#pragma once

#include <cstddef>
#include <cstdint>

// Frame records in the client library's layout. A record is built on the caller's stack
// for one call and points into the caller's buffers; it and the memory it points to are
// valid only until the call returns: a callee that keeps anything copies it.

// One video frame. `format` 0 is I420 (three planes), 3 is NV12 (Y plane, then one
// interleaved UV plane; `strideV` and `dataV` are unused).
struct RtcVideoFrame {
	int32_t format;
	int32_t width;
	int32_t height;
	int32_t strideY;
	const uint8_t *dataY;
	int32_t strideU;
	int32_t strideV;
	const uint8_t *dataU;
	const uint8_t *dataV;
	int32_t reserved; // always 0
	uint8_t unused[12];
	uint64_t timestamp; // nanoseconds, as the host gave it
};

// One block of audio. `format` 0 is interleaved signed 16-bit samples, the only format
// sent: `samplesPerChannel` frames of `channels` samples of `bytesPerSample` bytes.
struct RtcAudioFrame {
	int32_t format;
	int32_t samplesPerChannel;
	int32_t bytesPerSample;
	int32_t channels;
	int32_t sampleRate;
	uint8_t unused[4];
	const uint8_t *data;
	uint64_t timestamp; // nanoseconds, as the host gave it
};

namespace qxrtc {
inline constexpr int32_t kVideoFormatI420 = 0;
inline constexpr int32_t kVideoFormatNV12 = 3;
inline constexpr int32_t kAudioFormatS16Interleaved = 0;
} // namespace qxrtc

static_assert(offsetof(RtcVideoFrame, format) == 0);
static_assert(offsetof(RtcVideoFrame, width) == 4);
static_assert(offsetof(RtcVideoFrame, height) == 8);
static_assert(offsetof(RtcVideoFrame, strideY) == 12);
static_assert(offsetof(RtcVideoFrame, dataY) == 16);
static_assert(offsetof(RtcVideoFrame, strideU) == 24);
static_assert(offsetof(RtcVideoFrame, strideV) == 28);
static_assert(offsetof(RtcVideoFrame, dataU) == 32);
static_assert(offsetof(RtcVideoFrame, dataV) == 40);
static_assert(offsetof(RtcVideoFrame, reserved) == 48);
static_assert(offsetof(RtcVideoFrame, timestamp) == 64);
static_assert(sizeof(RtcVideoFrame) == 72);

static_assert(offsetof(RtcAudioFrame, format) == 0);
static_assert(offsetof(RtcAudioFrame, samplesPerChannel) == 4);
static_assert(offsetof(RtcAudioFrame, bytesPerSample) == 8);
static_assert(offsetof(RtcAudioFrame, channels) == 12);
static_assert(offsetof(RtcAudioFrame, sampleRate) == 16);
static_assert(offsetof(RtcAudioFrame, data) == 24);
static_assert(offsetof(RtcAudioFrame, timestamp) == 32);
static_assert(sizeof(RtcAudioFrame) == 40);
