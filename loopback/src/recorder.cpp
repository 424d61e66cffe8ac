/*
 * Copies pushed audio and video frames into pooled buffers on the caller's thread and lets one
 * writer thread put them on disk as a Y4M, a WAV, a PNG of the last frame and a JSON summary. An
 * offer takes a free buffer under the recorder's mutex, fills it unlocked and queues a job; the
 * writer takes jobs in order, writes unlocked and returns the buffer under the mutex. Flush and
 * close travel through the same queue as jobs, so frames queued before them are written first.
 * File handles belong to the writer once the recording is constructed, until the destructor closes
 * what is left.
 */
#include "recorder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>

#include <png.h>

#include "frame_check.h"

namespace qxrtc_loopback::detail {
namespace {

constexpr int32_t kWavSampleRate = 48000;
constexpr int32_t kWavChannels = 2;
// Samples times 2 channels times 2 bytes. offerAudio copies without a bounds test, so frames must
// already be limited to kMaxSamplesPerChannel when they get there.
constexpr size_t kAudioBufferBytes = static_cast<size_t>(kMaxSamplesPerChannel) * kWavChannels * 2;

// Stores the low byte first whatever the machine's byte order: 48000 is 0xBB80, so four bytes
// become 80 BB 00 00.
void putLe(uint8_t *at, uint32_t value, int bytes)
{
	for (int i = 0; i < bytes; ++i) {
		at[i] = static_cast<uint8_t>(value >> (8 * i));
	}
}

// Rewrites the 44 bytes at the start in place and returns to the end of the file, so audio can go
// on being appended after a flush.
void writeWavHeader(std::FILE *file, uint32_t dataBytes)
{
	uint8_t header[44] = {};
	std::memcpy(header, "RIFF", 4);
	// The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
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
	// The clamp keeps the rate to 1 to 6 digits, so rate and padding together make 7 characters:
	// 30 gets five zeros, 999999 gets one. Without it, 7 - rate.size() could wrap round.
	const std::string rate = std::to_string(std::clamp(fps, 1, 999999));
	return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" + rate +
	       ":1 Ip A1:1 C420jpeg XPAD=" + std::string(7 - rate.size(), '0') + "\n";
}

uint8_t clampByte(int value)
{
	return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// BT.601 limited range, the host's default for I420 and NV12 output.
std::vector<uint8_t> i420ToRgb(const std::vector<uint8_t> &i420, int32_t width, int32_t height)
{
	const auto w = static_cast<size_t>(width);
	const auto h = static_cast<size_t>(height);
	const auto cw = static_cast<size_t>(chromaDimension(width));
	const auto ch = static_cast<size_t>(chromaDimension(height));
	const uint8_t *planeY = i420.data();
	const uint8_t *planeU = planeY + w * h;
	const uint8_t *planeV = planeU + cw * ch;
	std::vector<uint8_t> rgb(w * h * 3);
	for (size_t y = 0; y < h; ++y) {
		for (size_t x = 0; x < w; ++x) {
			const int c = planeY[y * w + x] - 16;
			// A 2 by 2 block of pixels shares one chroma sample, hence the halved coordinates.
			const int d = planeU[(y / 2) * cw + x / 2] - 128;
			const int e = planeV[(y / 2) * cw + x / 2] - 128;
			uint8_t *out = &rgb[(y * w + x) * 3];
			// Fixed point with 8 fraction bits; the 128 rounds. White, Y 235 with neutral chroma,
			// gives (298 * 219 + 128) >> 8 = 255. Y 255 would give 278, which is why the results
			// are clamped.
			out[0] = clampByte((298 * c + 409 * e + 128) >> 8);
			out[1] = clampByte((298 * c - 100 * d - 208 * e + 128) >> 8);
			out[2] = clampByte((298 * c + 516 * d + 128) >> 8);
		}
	}
	return rgb;
}

// A failure is reported once here and gives null; the write methods then skip that file, and the
// rest of the recording goes on.
std::FILE *openFile(const std::string &path, const char *mode)
{
	std::FILE *file = std::fopen(path.c_str(), mode);
	if (!file) {
		std::cerr << "qxrtc loopback: cannot open " << path << " for recording\n";
	}
	return file;
}

} // namespace

// Audio buffers have a fixed size and are made now; video buffers must wait for the first frame's
// size. The WAV starts with a header for zero bytes, which finalise corrects.
RoomRecording::RoomRecording(Recorder &recorder, std::string directory, std::string roomId)
    : recorder_(recorder), directory_(std::move(directory)), roomId_(std::move(roomId))
{
	audioPool_.resize(kAudioPoolSize);
	for (int i = 0; i < kAudioPoolSize; ++i) {
		audioPool_[static_cast<size_t>(i)].bytes.resize(kAudioBufferBytes);
		freeAudio_.push_back(i);
	}
	y4m_ = openFile(directory_ + "/" + roomId_ + ".y4m", "wbe");
	wav_ = openFile(directory_ + "/" + roomId_ + ".wav", "w+be");
	if (wav_) {
		writeWavHeader(wav_, 0);
	}
}

RoomRecording::~RoomRecording()
{
	closeFiles();
}

// Zero and negative rates are ignored. Relaxed order is enough because no other data is published
// through this value; the writer reads it for the first header and again in finalise.
void RoomRecording::setFps(int32_t fps)
{
	if (fps > 0) {
		fps_.store(fps, std::memory_order_relaxed);
	}
}

// frameBytes must not be zero. A 1920 by 1080 frame takes 3110400 bytes, so 86 would fit the
// budget and the count is 8; at 7680 by 4320 it is 5. Two buffers are the minimum, even over the
// budget.
void RoomRecording::allocateVideoPool(size_t frameBytes)
{
	// Large frames get fewer buffers, so that one recording stays within its budget; a
	// pool that cannot be had leaves the recording without video, not the pusher with
	// an exception.
	const size_t count = std::clamp<size_t>(kVideoPoolBudget / frameBytes, 2, kVideoPoolSize);
	try {
		videoPool_.resize(count);
		for (size_t i = 0; i < count; ++i) {
			videoPool_[i].bytes.resize(frameBytes);
			freeVideo_.push_back(static_cast<int>(i));
		}
	} catch (const std::bad_alloc &) {
		// With the free list empty, each later offer answers kDropped; width_ is already set, so
		// the allocation is not tried again.
		videoPool_.clear();
		freeVideo_.clear();
		std::cerr << "qxrtc loopback: no memory for the video pool of " << roomId_ << "\n";
	}
}

// Reserves a buffer under the lock, copies the planes without it, then queues the job. Planes and
// strides must be valid already. If a close slips in during the copy, the job lands behind the
// close job, and writeVideo finds no file and skips it.
RoomRecording::Offer RoomRecording::offerVideo(const RtcVideoFrame &frame)
{
	const auto w = static_cast<size_t>(frame.width);
	const auto h = static_cast<size_t>(frame.height);
	const auto cw = static_cast<size_t>(chromaDimension(frame.width));
	const auto ch = static_cast<size_t>(chromaDimension(frame.height));
	int index = 0;
	{
		std::lock_guard lock(recorder_.mutex_);
		if (closed_) {
			return Offer::kNotRecording;
		}
		// The first frame fixes the size for the whole recording, since the Y4M header carries a
		// single width and height; frames of another size are dropped below.
		if (width_ == 0) {
			width_ = frame.width;
			height_ = frame.height;
			allocateVideoPool(w * h + 2 * cw * ch);
		}
		if (frame.width != width_ || frame.height != height_ || freeVideo_.empty()) {
			return Offer::kDropped;
		}
		index = freeVideo_.back();
		freeVideo_.pop_back();
	}
	// The buffer is ours alone until it is queued.
	Buffer &buffer = videoPool_[static_cast<size_t>(index)];
	uint8_t *outY = buffer.bytes.data();
	uint8_t *outU = outY + w * h;
	uint8_t *outV = outU + cw * ch;
	const auto strideY = static_cast<size_t>(frame.strideY);
	const auto strideU = static_cast<size_t>(frame.strideU);
	// Copying row by row leaves out the stride padding, so the buffer holds the packed planes that
	// go to the file as they are.
	for (size_t y = 0; y < h; ++y) {
		std::memcpy(outY + y * w, frame.dataY + y * strideY, w);
	}
	if (frame.format == qxrtc::kVideoFormatI420) {
		const auto strideV = static_cast<size_t>(frame.strideV);
		for (size_t y = 0; y < ch; ++y) {
			std::memcpy(outU + y * cw, frame.dataU + y * strideU, cw);
			std::memcpy(outV + y * cw, frame.dataV + y * strideV, cw);
		}
	} else {
		// Any format other than I420 is read as interleaved chroma, U then V, starting at dataU;
		// it is split into the two planes.
		for (size_t y = 0; y < ch; ++y) {
			const uint8_t *uv = frame.dataU + y * strideU;
			for (size_t x = 0; x < cw; ++x) {
				outU[y * cw + x] = uv[2 * x];
				outV[y * cw + x] = uv[2 * x + 1];
			}
		}
	}
	buffer.size = w * h + 2 * cw * ch;
	// The shared pointer in the job keeps the recording alive until the frame is written, even if
	// its room lets go of it. queue locks the mutex itself, so it must be free here.
	recorder_.queue({Recorder::JobKind::kVideo, shared_from_this(), index, {}});
	return Offer::kRecorded;
}

RoomRecording::Offer RoomRecording::offerAudio(const RtcAudioFrame &frame)
{
	int index = 0;
	{
		std::lock_guard lock(recorder_.mutex_);
		if (closed_) {
			return Offer::kNotRecording;
		}
		// The WAV header is fixed at 48000 Hz stereo, and nothing here resamples, so other formats
		// are dropped.
		if (frame.sampleRate != kWavSampleRate || frame.channels != kWavChannels || freeAudio_.empty()) {
			return Offer::kDropped;
		}
		index = freeAudio_.back();
		freeAudio_.pop_back();
	}
	Buffer &buffer = audioPool_[static_cast<size_t>(index)];
	// For example, 480 samples per channel make 480 * 2 * 2 = 1920 bytes.
	buffer.size = static_cast<size_t>(frame.samplesPerChannel) * kWavChannels * 2;
	std::memcpy(buffer.bytes.data(), frame.data, buffer.size);
	recorder_.queue({Recorder::JobKind::kAudio, shared_from_this(), index, {}});
	return Offer::kRecorded;
}

void RoomRecording::writeVideo(const Buffer &buffer)
{
	if (!y4m_) {
		return;
	}
	// A zero latestWidth_ means no frame has been written yet, so the header is due. width_ and
	// height_ can be read unlocked: they are set before the first video job is queued and stay as
	// they are.
	if (latestWidth_ == 0) {
		headerFps_ = fps_.load(std::memory_order_relaxed);
		std::fputs(y4mHeader(width_, height_, headerFps_).c_str(), y4m_);
	}
	std::fputs("FRAME\n", y4m_);
	std::fwrite(buffer.bytes.data(), 1, buffer.size, y4m_);
	// The buffer goes back to the pool after this call, so the picture for the PNG has to be a
	// copy.
	latest_.assign(buffer.bytes.begin(), buffer.bytes.begin() + static_cast<std::ptrdiff_t>(buffer.size));
	latestWidth_ = width_;
	latestHeight_ = height_;
}

void RoomRecording::writeAudio(const Buffer &buffer)
{
	if (!wav_) {
		return;
	}
	std::fwrite(buffer.bytes.data(), 1, buffer.size, wav_);
	wavDataBytes_ += static_cast<uint32_t>(buffer.size);
}

// May run many times for one recording: a flush leaves the files open and positioned at their end,
// ready for more frames.
void RoomRecording::finalise(const std::string &summary)
{
	if (y4m_) {
		// Overwriting in place works because y4mHeader has the same length for any rate; a longer
		// header would run into the first frame.
		if (const int32_t fps = fps_.load(std::memory_order_relaxed); latestWidth_ > 0 && fps != headerFps_) {
			headerFps_ = fps;
			std::fseek(y4m_, 0, SEEK_SET);
			std::fputs(y4mHeader(width_, height_, fps).c_str(), y4m_);
			std::fseek(y4m_, 0, SEEK_END);
		}
		std::fflush(y4m_);
	}
	if (wav_) {
		writeWavHeader(wav_, wavDataBytes_);
		std::fflush(wav_);
	}
	if (latestWidth_ > 0) {
		const std::vector<uint8_t> rgb = i420ToRgb(latest_, latestWidth_, latestHeight_);
		png_image image{};
		image.version = PNG_IMAGE_VERSION;
		image.width = static_cast<png_uint_32>(latestWidth_);
		image.height = static_cast<png_uint_32>(latestHeight_);
		image.format = PNG_FORMAT_RGB;
		const std::string path = directory_ + "/" + roomId_ + ".png";
		// Row stride 0 tells libpng that the rows are tightly packed, as i420ToRgb makes them.
		if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) {
			std::cerr << "qxrtc loopback: cannot write " << path << ": " << image.message << "\n";
		}
		png_image_free(&image);
	}
	// Opened for writing afresh each time, so the newest summary replaces the one from an earlier
	// flush.
	if (std::FILE *json = openFile(directory_ + "/" + roomId_ + ".json", "we")) {
		std::fwrite(summary.data(), 1, summary.size(), json);
		std::fputc('\n', json);
		std::fclose(json);
	}
}

// Setting the handles to null makes a second call harmless and makes later write jobs skip their
// file.
void RoomRecording::closeFiles()
{
	if (y4m_) {
		std::fclose(std::exchange(y4m_, nullptr));
	}
	if (wav_) {
		std::fclose(std::exchange(wav_, nullptr));
	}
}

// writer_ is declared last in the class, so the mutex, the condition and the queue exist before
// run starts using them.
Recorder::Recorder() : writer_([this] { run(); }) {}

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
	// The summaries are made before the mutex is taken, because summarize is the caller's code and
	// may take locks of its own.
	std::vector<std::string> summaries;
	for (const auto &recording : recordings) {
		summaries.push_back(summarize(recording->roomId()));
	}
	std::unique_lock lock(mutex_);
	// Once the writer has exited, nobody would take the jobs.
	if (exited_) {
		return;
	}
	uint64_t ticket = 0;
	for (size_t i = 0; i < recordings.size(); ++i) {
		if (kind == JobKind::kClose) {
			// Set under the same lock that queues the close job, so an offer that starts later is
			// turned away.
			recordings[i]->closed_ = true;
		}
		jobs_.push_back({kind, recordings[i], 0, std::move(summaries[i])});
		++finishing_;
		// One writer takes jobs in order, so the last ticket stands for the whole batch: with 5
		// queued before, two recordings get 6 and 7, and the wait ends when finishDone_ reaches 7.
		// An empty list keeps ticket 0 and does not wait.
		ticket = ++finishQueued_;
	}
	changed_.notify_all();
	// The writer thread would be waiting for itself.
	if (writer_.get_id() == std::this_thread::get_id()) {
		return;
	}
	changed_.wait(lock, [&] { return finishDone_ >= ticket || exited_; });
}

// While paused, offers still fill the pools; once these run out, further frames are dropped.
void Recorder::pause(bool paused)
{
	std::lock_guard lock(mutex_);
	paused_ = paused;
	changed_.notify_all();
}

void Recorder::stop()
{
	{
		std::lock_guard lock(mutex_);
		if (stopping_) {
			return;
		}
		stopping_ = true;
		changed_.notify_all();
	}
	if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) {
		writer_.join();
	}
}

void Recorder::queue(Job job)
{
	std::lock_guard lock(mutex_);
	jobs_.push_back(std::move(job));
	changed_.notify_all();
}

void Recorder::run()
{
	std::unique_lock lock(mutex_);
	for (;;) {
		// Stopping and pending finish jobs both override a pause; frames ahead of a finish job are
		// written on the way to it.
		changed_.wait(lock, [this] { return stopping_ || (!jobs_.empty() && (!paused_ || finishing_ > 0)); });
		// Without a job the wait ends only when stopping, so an empty queue means the thread can
		// leave.
		if (jobs_.empty()) {
			exited_ = true; // stopping, all written
			changed_.notify_all();
			return;
		}
		Job job = std::move(jobs_.front());
		jobs_.pop_front();
		RoomRecording &recording = *job.recording;
		lock.unlock();
		switch (job.kind) {
		case JobKind::kVideo:
			recording.writeVideo(recording.videoPool_[static_cast<size_t>(job.buffer)]);
			break;
		case JobKind::kAudio:
			recording.writeAudio(recording.audioPool_[static_cast<size_t>(job.buffer)]);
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
		// The buffer becomes free again only after the write, so no offer can overwrite it while
		// it is being read.
		if (job.kind == JobKind::kVideo) {
			recording.freeVideo_.push_back(job.buffer);
		} else if (job.kind == JobKind::kAudio) {
			recording.freeAudio_.push_back(job.buffer);
		} else {
			--finishing_;
			++finishDone_;
			changed_.notify_all();
		}
		// The last reference may be the job's: drop it without the lock, since closing
		// files is disk work.
		lock.unlock();
		job.recording.reset();
		lock.lock();
	}
}

} // namespace qxrtc_loopback::detail
