#pragma once

#include <cstdint>
#include <optional>

#include <media-io/video-io.h>

#include "qxrtc/media_frames.h"

// The output's name for the pixel format of the host's video: FFmpeg's number for it. Taken
// from the host's `video_format` at each start; a frame is forwarded in the record format
// that it maps to, and dropped when there is none.
enum class PixelFormat : int32_t {
	kNone = -1,
	kYuv420p = 0,
	kYuyv422 = 1,
	kYuv444p = 5,
	kGray8 = 8,
	kUyvy422 = 15,
	kNv12 = 23,
	kRgba = 26,
	kBgra = 28,
};

// BGRX is BGRA whose alpha nobody reads; kNone for a format FFmpeg has no number for.
constexpr PixelFormat pixelFormatOf(video_format format)
{
	switch (format) {
	case VIDEO_FORMAT_I420:
		return PixelFormat::kYuv420p;
	case VIDEO_FORMAT_NV12:
		return PixelFormat::kNv12;
	case VIDEO_FORMAT_YUY2:
		return PixelFormat::kYuyv422;
	case VIDEO_FORMAT_UYVY:
		return PixelFormat::kUyvy422;
	case VIDEO_FORMAT_RGBA:
		return PixelFormat::kRgba;
	case VIDEO_FORMAT_BGRA:
	case VIDEO_FORMAT_BGRX:
		return PixelFormat::kBgra;
	case VIDEO_FORMAT_Y800:
		return PixelFormat::kGray8;
	case VIDEO_FORMAT_I444:
		return PixelFormat::kYuv444p;
	default:
		return PixelFormat::kNone;
	}
}

// The client library's record format for frames of `format`; none when it takes no such frames.
constexpr std::optional<int32_t> recordFormatOf(PixelFormat format)
{
	switch (format) {
	case PixelFormat::kYuv420p:
		return qxrtc::kVideoFormatI420;
	case PixelFormat::kNv12:
		return qxrtc::kVideoFormatNV12;
	default:
		return std::nullopt;
	}
}
