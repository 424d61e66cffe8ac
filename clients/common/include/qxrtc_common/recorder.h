#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxrtc/media_frames.h"

namespace qxrtc_common {

class Recorder;

// One room's recording: "<id>.y4m", "<id>.wav", "<id>.png", "<id>.json" in a directory.
//
// The push side (`offerVideo`, `offerAudio`, any thread) copies a frame into a free buffer
// of a fixed pool and queues it for the recorder's writer thread; it never waits for the
// disk and never allocates, except once for the video pool at the first frame. With no
// free buffer the frame is dropped from the recording. Frames are recorded as I420 of the
// first frame's size, audio as 16-bit stereo 48000 Hz in blocks of at most
// kMaxAudioSamplesPerChannel; anything else is dropped from the recording.
class RoomRecording : public std::enable_shared_from_this<RoomRecording> {
public:
	enum class Offer { kRecorded, kDropped, kNotRecording };

	static constexpr int kVideoPoolSize = 8; // at most; fewer for frames over the budget
	static constexpr size_t kVideoPoolBudget = size_t{256} << 20;
	static constexpr int kAudioPoolSize = 32;
	static constexpr int32_t kMaxAudioSamplesPerChannel = 8192;

	RoomRecording(Recorder &writer, std::string targetDirectory, std::string recordedRoom);
	~RoomRecording();
	RoomRecording(const RoomRecording &) = delete;
	RoomRecording &operator=(const RoomRecording &) = delete;

	Offer offerVideo(const RtcVideoFrame &frame);
	Offer offerAudio(const RtcAudioFrame &frame);

	// The frame rate of the video file's header; any thread, also after the first frame.
	void setFps(int32_t newFps);
	const std::string &roomId() const { return recordedRoomId; }

private:
	friend class Recorder;

	struct Buffer {
		std::vector<uint8_t> bytes;
		size_t size = 0;
	};

	// Called with `mutex` held, once.
	void allocateVideoPool(size_t frameBytes);
	// Later offers answer kNotRecording.
	void markClosed();
	// A buffer the writer is done with.
	void returnVideo(int buffer);
	void returnAudio(int buffer);

	// Writer thread only.
	void writeVideo(const Buffer &buffer);
	void writeAudio(const Buffer &buffer);
	void finalise(const std::string &summary);
	void closeFiles();

	Recorder &recorder;
	std::atomic<int32_t> fps{30};
	const std::string directory;
	const std::string recordedRoomId;

	std::mutex mutex;
	// Guarded by `mutex`. The contents of a buffer belong to whoever took it from its free
	// list, until it is returned.
	bool closed = false;
	int32_t width = 0;
	int32_t height = 0;
	std::vector<Buffer> videoPool;
	std::vector<int> freeVideo;
	std::vector<Buffer> audioPool;
	std::vector<int> freeAudio;

	// Writer thread only.
	std::FILE *y4m = nullptr;
	std::FILE *wav = nullptr;
	uint32_t wavDataBytes = 0;
	int32_t headerFps = 0;       // the frame rate in the video file's header
	std::vector<uint8_t> latest; // the last frame written, I420
	int32_t latestWidth = 0;
	int32_t latestHeight = 0;
};

// The writer thread and the recordings it serves. Thread-safe. A recorder that is destroyed
// stops first; one that serves a library's rooms lives for the process instead, since its
// thread must not end during the destruction of statics.
class Recorder {
public:
	Recorder();
	~Recorder();
	Recorder(const Recorder &) = delete;
	Recorder &operator=(const Recorder &) = delete;

	// Starts recording a room into `directory`; the files are opened here (the caller's
	// thread, never a media thread).
	std::shared_ptr<RoomRecording> open(const std::string &directory, const std::string &roomId);

	// Writes every frame queued so far and makes the files of each recording final, with
	// the summary that `summarize` gives for its room; returns when that is done. Works
	// also while the writer is paused.
	void flush(const std::vector<std::shared_ptr<RoomRecording>> &recordings,
		   const std::function<std::string(const std::string &roomId)> &summarize);

	// Flushes and closes: later offers to these recordings answer kNotRecording.
	void close(const std::vector<std::shared_ptr<RoomRecording>> &recordings,
		   const std::function<std::string(const std::string &roomId)> &summarize);

	void pause(bool pausing);

	// Ends the writer thread after the queue is written (process exit). Idempotent.
	void stop();

private:
	friend class RoomRecording;

	enum class JobKind { kVideo, kAudio, kFinalise, kClose };
	struct Job {
		JobKind kind = JobKind::kVideo;
		std::shared_ptr<RoomRecording> recording;
		int buffer = 0;
		std::string summary;
	};

	// Queues finalise or close jobs and waits until the writer has done them.
	void finish(JobKind kind, const std::vector<std::shared_ptr<RoomRecording>> &recordings,
		    const std::function<std::string(const std::string &roomId)> &summarize);
	void queue(Job job);
	void run();

	std::mutex mutex;
	std::condition_variable changed;
	std::deque<Job> jobs;
	bool paused = false;
	bool stopping = false;
	bool exited = false;
	int finishing = 0;         // finalise or close jobs queued and not yet done: the writer runs though paused
	uint64_t finishQueued = 0; // tickets of finalise and close jobs
	uint64_t finishDone = 0;
	std::thread writer;
};

} // namespace qxrtc_common
