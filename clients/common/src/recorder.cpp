#include "qxrtc_common/recorder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <utility>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <png.h>

#include "qxrtc_common/frame_plane.h"
#include "qxrtc/video_frame_layout.h"

namespace qxrtc_common {
namespace {

constexpr int32_t kWavSampleRate = 48000;
constexpr int32_t kWavChannels = 2;
constexpr size_t kAudioBufferBytes = static_cast<size_t>(RoomRecording::kMaxAudioSamplesPerChannel) * kWavChannels * 2;

// Every recorded frame is tight I420, whatever the format it was pushed in.
constexpr const qxrtc::VideoFrameLayout &kRecorded = *qxrtc::videoFrameLayoutOf(qxrtc::kVideoFormatI420);

// Where `plane` starts in a recorded frame of `width` x `height`; the plane after the last
// starts at the frame's size.
size_t recordedOffset(int plane, int32_t width, int32_t height)
{
	size_t offset = 0;
	for (int p = 0; p < plane; ++p) {
		offset +=
		    static_cast<size_t>(kRecorded.rowBytes(p, width)) * static_cast<size_t>(kRecorded.rows(p, height));
	}
	return offset;
}

void putLe(uint8_t *at, uint32_t value, int bytes)
{
	for (int i = 0; i < bytes; ++i) {
		at[i] = static_cast<uint8_t>(value >> (8 * i));
	}
}

void writeWavHeader(std::FILE *file, uint32_t dataBytes)
{
	uint8_t header[44] = {};
	std::memcpy(header, "RIFF", 4);
	putLe(header + 4, 36 + dataBytes, 4);
	std::memcpy(header + 8, "WAVEfmt ", 8);
	putLe(header + 16, 16, 4);
	putLe(header + 20, 1, 2); // PCM
	putLe(header + 22, kWavChannels, 2);
	putLe(header + 24, kWavSampleRate, 4);
	putLe(header + 28, kWavSampleRate * kWavChannels * 2, 4);
	putLe(header + 32, kWavChannels * 2, 2);
	putLe(header + 34, 16, 2);
	std::memcpy(header + 36, "data", 4);
	putLe(header + 40, dataBytes, 4);
	std::fseek(file, 0, SEEK_SET);
	std::fwrite(header, 1, sizeof(header), file);
	std::fseek(file, 0, SEEK_END);
}

// The stream header, always of one length for a size: the frame rate is known only once
// the room's video profile is set, which may come after the first frame, so the header is
// written again when the file is made final. An 'X' token (a comment to readers) pads it.
std::string y4mHeader(int32_t width, int32_t height, int32_t fps)
{
	const std::string rate = std::to_string(std::clamp(fps, 1, 999999));
	return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" + rate +
	       ":1 Ip A1:1 C420jpeg XPAD=" + std::string(7 - rate.size(), '0') + "\n";
}

// Copies a checked record into `out` as a recorded frame.
void copyAsRecorded(const RtcVideoFrame &frame, uint8_t *out)
{
	uint8_t *const planes[] = {out, out + recordedOffset(1, frame.width, frame.height),
				   out + recordedOffset(2, frame.width, frame.height)};
	const qxrtc::VideoFrameLayout *layout = qxrtc::videoFrameLayoutOf(frame.format); // not null once checked
	for (int plane = 0; layout && plane < layout->planes; ++plane) {
		const FramePlane from = framePlane(frame, plane);
		const int32_t rowBytes = kRecorded.rowBytes(plane, frame.width);
		const int32_t rows = kRecorded.rows(plane, frame.height);
		if (plane == 1 && layout->interleavedChroma) {
			libyuv::SplitUVPlane(from.data, from.stride, planes[1], rowBytes, planes[2], rowBytes, rowBytes,
					     rows);
			continue;
		}
		// Row by row: quicker than libyuv's plane copy for frames of a few hundred rows.
		for (size_t row = 0; row < static_cast<size_t>(rows); ++row) {
			std::memcpy(planes[plane] + row * static_cast<size_t>(rowBytes),
				    from.data + row * static_cast<size_t>(from.stride), static_cast<size_t>(rowBytes));
		}
	}
}

// BT.601 limited range, the host's default for I420 and NV12 output.
std::vector<uint8_t> recordedToRgb(const std::vector<uint8_t> &frame, int32_t width, int32_t height)
{
	const int32_t chromaRow = kRecorded.rowBytes(1, width);
	std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
	// libyuv's RAW is R, G, B in memory.
	libyuv::I420ToRAW(frame.data(), width, frame.data() + recordedOffset(1, width, height), chromaRow,
			  frame.data() + recordedOffset(2, width, height), chromaRow, rgb.data(), width * 3, width,
			  height);
	return rgb;
}

std::FILE *openFile(const std::string &path, const char *mode)
{
	std::FILE *file = std::fopen(path.c_str(), mode);
	if (!file) {
		std::cerr << "qxrtc recording: cannot open " << path << " for recording\n";
	}
	return file;
}

} // namespace

RoomRecording::RoomRecording(Recorder &writer, std::string targetDirectory, std::string recordedRoom)
    : recorder(writer), directory(std::move(targetDirectory)), recordedRoomId(std::move(recordedRoom))
{
	audioPool.resize(kAudioPoolSize);
	for (int i = 0; i < kAudioPoolSize; ++i) {
		audioPool[static_cast<size_t>(i)].bytes.resize(kAudioBufferBytes);
		freeAudio.push_back(i);
	}
	y4m = openFile(directory + "/" + recordedRoomId + ".y4m", "wbe");
	wav = openFile(directory + "/" + recordedRoomId + ".wav", "w+be");
	if (wav) {
		writeWavHeader(wav, 0);
	}
}

RoomRecording::~RoomRecording()
{
	closeFiles();
}

void RoomRecording::setFps(int32_t newFps)
{
	if (newFps > 0) {
		fps.store(newFps, std::memory_order_relaxed);
	}
}

void RoomRecording::allocateVideoPool(size_t frameBytes)
{
	// Large frames get fewer buffers, so that one recording stays within its budget; a
	// pool that cannot be had leaves the recording without video, not the pusher with
	// an exception.
	const size_t count = std::clamp<size_t>(kVideoPoolBudget / frameBytes, 2, kVideoPoolSize);
	try {
		videoPool.resize(count);
		for (size_t i = 0; i < count; ++i) {
			videoPool[i].bytes.resize(frameBytes);
			freeVideo.push_back(static_cast<int>(i));
		}
	} catch (const std::bad_alloc &) {
		videoPool.clear();
		freeVideo.clear();
		std::cerr << "qxrtc recording: no memory for the video pool of " << recordedRoomId << "\n";
	}
}

void RoomRecording::markClosed()
{
	std::lock_guard lock(mutex);
	closed = true;
}

void RoomRecording::returnVideo(int buffer)
{
	std::lock_guard lock(mutex);
	freeVideo.push_back(buffer);
}

void RoomRecording::returnAudio(int buffer)
{
	std::lock_guard lock(mutex);
	freeAudio.push_back(buffer);
}

RoomRecording::Offer RoomRecording::offerVideo(const RtcVideoFrame &frame)
{
	const size_t frameBytes = recordedOffset(kRecorded.planes, frame.width, frame.height);
	int index = 0;
	{
		std::lock_guard lock(mutex);
		if (closed) {
			return Offer::kNotRecording;
		}
		if (width == 0) {
			width = frame.width;
			height = frame.height;
			allocateVideoPool(frameBytes);
		}
		if (frame.width != width || frame.height != height || freeVideo.empty()) {
			return Offer::kDropped;
		}
		index = freeVideo.back();
		freeVideo.pop_back();
	}
	// The buffer is ours alone until it is queued.
	Buffer &buffer = videoPool[static_cast<size_t>(index)];
	copyAsRecorded(frame, buffer.bytes.data());
	buffer.size = frameBytes;
	recorder.queue({Recorder::JobKind::kVideo, shared_from_this(), index, {}});
	return Offer::kRecorded;
}

RoomRecording::Offer RoomRecording::offerAudio(const RtcAudioFrame &frame)
{
	int index = 0;
	{
		std::lock_guard lock(mutex);
		if (closed) {
			return Offer::kNotRecording;
		}
		if (frame.sampleRate != kWavSampleRate || frame.channels != kWavChannels ||
		    frame.samplesPerChannel > kMaxAudioSamplesPerChannel || freeAudio.empty()) {
			return Offer::kDropped;
		}
		index = freeAudio.back();
		freeAudio.pop_back();
	}
	Buffer &buffer = audioPool[static_cast<size_t>(index)];
	buffer.size = static_cast<size_t>(frame.samplesPerChannel) * kWavChannels * 2;
	std::memcpy(buffer.bytes.data(), frame.data, buffer.size);
	recorder.queue({Recorder::JobKind::kAudio, shared_from_this(), index, {}});
	return Offer::kRecorded;
}

void RoomRecording::writeVideo(const Buffer &buffer)
{
	if (!y4m) {
		return;
	}
	if (latestWidth == 0) {
		headerFps = fps.load(std::memory_order_relaxed);
		std::fputs(y4mHeader(width, height, headerFps).c_str(), y4m);
	}
	std::fputs("FRAME\n", y4m);
	std::fwrite(buffer.bytes.data(), 1, buffer.size, y4m);
	latest.assign(buffer.bytes.begin(), buffer.bytes.begin() + static_cast<std::ptrdiff_t>(buffer.size));
	latestWidth = width;
	latestHeight = height;
}

void RoomRecording::writeAudio(const Buffer &buffer)
{
	if (!wav) {
		return;
	}
	std::fwrite(buffer.bytes.data(), 1, buffer.size, wav);
	wavDataBytes += static_cast<uint32_t>(buffer.size);
}

void RoomRecording::finalise(const std::string &summary)
{
	if (y4m) {
		if (const int32_t rate = fps.load(std::memory_order_relaxed); latestWidth > 0 && rate != headerFps) {
			headerFps = rate;
			std::fseek(y4m, 0, SEEK_SET);
			std::fputs(y4mHeader(width, height, rate).c_str(), y4m);
			std::fseek(y4m, 0, SEEK_END);
		}
		std::fflush(y4m);
	}
	if (wav) {
		writeWavHeader(wav, wavDataBytes);
		std::fflush(wav);
	}
	if (latestWidth > 0) {
		const std::vector<uint8_t> rgb = recordedToRgb(latest, latestWidth, latestHeight);
		png_image image{};
		image.version = PNG_IMAGE_VERSION;
		image.width = static_cast<png_uint_32>(latestWidth);
		image.height = static_cast<png_uint_32>(latestHeight);
		image.format = PNG_FORMAT_RGB;
		const std::string path = directory + "/" + recordedRoomId + ".png";
		if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) {
			std::cerr << "qxrtc recording: cannot write " << path << ": " << image.message << "\n";
		}
		png_image_free(&image);
	}
	if (std::FILE *json = openFile(directory + "/" + recordedRoomId + ".json", "we")) {
		std::fwrite(summary.data(), 1, summary.size(), json);
		std::fputc('\n', json);
		std::fclose(json);
	}
}

void RoomRecording::closeFiles()
{
	if (y4m) {
		std::fclose(std::exchange(y4m, nullptr));
	}
	if (wav) {
		std::fclose(std::exchange(wav, nullptr));
	}
}

Recorder::Recorder() : writer([this] { run(); }) {}

Recorder::~Recorder()
{
	stop();
	if (writer.joinable()) {
		writer.join();
	}
}

std::shared_ptr<RoomRecording> Recorder::open(const std::string &directory, const std::string &roomId)
{
	std::error_code error;
	std::filesystem::create_directories(directory, error);
	return std::make_shared<RoomRecording>(*this, directory, roomId);
}

void Recorder::flush(const std::vector<std::shared_ptr<RoomRecording>> &recordings,
		     const std::function<std::string(const std::string &roomId)> &summarize)
{
	finish(JobKind::kFinalise, recordings, summarize);
}

void Recorder::close(const std::vector<std::shared_ptr<RoomRecording>> &recordings,
		     const std::function<std::string(const std::string &roomId)> &summarize)
{
	finish(JobKind::kClose, recordings, summarize);
}

void Recorder::finish(JobKind kind, const std::vector<std::shared_ptr<RoomRecording>> &recordings,
		      const std::function<std::string(const std::string &roomId)> &summarize)
{
	std::vector<std::string> summaries;
	for (const auto &recording : recordings) {
		summaries.push_back(summarize(recording->roomId()));
	}
	std::unique_lock lock(mutex);
	if (exited) {
		return;
	}
	uint64_t ticket = 0;
	for (size_t i = 0; i < recordings.size(); ++i) {
		if (kind == JobKind::kClose) {
			recordings[i]->markClosed();
		}
		jobs.push_back({kind, recordings[i], 0, std::move(summaries[i])});
		++finishing;
		ticket = ++finishQueued;
	}
	changed.notify_all();
	if (writer.get_id() == std::this_thread::get_id()) {
		return;
	}
	changed.wait(lock, [&] { return finishDone >= ticket || exited; });
}

void Recorder::pause(bool pausing)
{
	std::lock_guard lock(mutex);
	paused = pausing;
	changed.notify_all();
}

void Recorder::stop()
{
	{
		std::lock_guard lock(mutex);
		if (stopping) {
			return;
		}
		stopping = true;
		changed.notify_all();
	}
	if (writer.joinable() && writer.get_id() != std::this_thread::get_id()) {
		writer.join();
	}
}

void Recorder::queue(Job job)
{
	std::lock_guard lock(mutex);
	jobs.push_back(std::move(job));
	changed.notify_all();
}

void Recorder::run()
{
	std::unique_lock lock(mutex);
	for (;;) {
		changed.wait(lock, [this] { return stopping || (!jobs.empty() && (!paused || finishing > 0)); });
		if (jobs.empty()) {
			exited = true; // stopping, all written
			changed.notify_all();
			return;
		}
		Job job = std::move(jobs.front());
		jobs.pop_front();
		RoomRecording &recording = *job.recording;
		lock.unlock();
		switch (job.kind) {
		case JobKind::kVideo:
			recording.writeVideo(recording.videoPool[static_cast<size_t>(job.buffer)]);
			recording.returnVideo(job.buffer);
			break;
		case JobKind::kAudio:
			recording.writeAudio(recording.audioPool[static_cast<size_t>(job.buffer)]);
			recording.returnAudio(job.buffer);
			break;
		case JobKind::kFinalise:
		case JobKind::kClose:
			recording.finalise(job.summary);
			if (job.kind == JobKind::kClose) {
				recording.closeFiles();
			}
			break;
		}
		lock.lock();
		if (job.kind == JobKind::kFinalise || job.kind == JobKind::kClose) {
			--finishing;
			++finishDone;
			changed.notify_all();
		}
		// The last reference may be the job's: drop it without the lock, since closing
		// files is disk work.
		lock.unlock();
		job.recording.reset();
		lock.lock();
	}
}

} // namespace qxrtc_common
