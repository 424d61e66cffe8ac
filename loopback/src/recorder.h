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

namespace qxrtc_loopback::detail {

class Recorder;

// One room's recording: "<id>.y4m", "<id>.wav", "<id>.png", "<id>.json" in a directory.
//
// The push side (`offerVideo`, `offerAudio`, any thread) copies a frame into a free buffer
// of a fixed pool and queues it for the recorder's writer thread; it never waits for the
// disk and never allocates, except once for the video pool at the first frame. With no
// free buffer the frame is dropped from the recording.
class RoomRecording : public std::enable_shared_from_this<RoomRecording> {
public:
	enum class Offer { kRecorded, kDropped, kNotRecording };

	static constexpr int kVideoPoolSize = 8; // at most; fewer for frames over the budget
	static constexpr size_t kVideoPoolBudget = size_t{256} << 20;
	static constexpr int kAudioPoolSize = 32;

	RoomRecording(Recorder &recorder, std::string directory, std::string roomId);
	~RoomRecording();
	RoomRecording(const RoomRecording &) = delete;
	RoomRecording &operator=(const RoomRecording &) = delete;

	Offer offerVideo(const RtcVideoFrame &frame);
	Offer offerAudio(const RtcAudioFrame &frame);

	// The frame rate of the video file's header; any thread, also after the first frame.
	void setFps(int32_t fps);
	const std::string &roomId() const { return roomId_; }

private:
	friend class Recorder;

	struct Buffer {
		std::vector<uint8_t> bytes;
		size_t size = 0;
	};

	// Called with the recorder's mutex held, once.
	void allocateVideoPool(size_t frameBytes);

	// Writer thread only.
	void writeVideo(const Buffer &buffer);
	void writeAudio(const Buffer &buffer);
	void finalise(const std::string &summary);
	void closeFiles();

	Recorder &recorder_;
	std::atomic<int32_t> fps_{30};
	const std::string directory_;
	const std::string roomId_;

	// Guarded by the recorder's mutex.
	bool closed_ = false;
	int32_t width_ = 0;
	int32_t height_ = 0;
	std::vector<Buffer> videoPool_;
	std::vector<int> freeVideo_;
	std::vector<Buffer> audioPool_;
	std::vector<int> freeAudio_;

	// Writer thread only.
	std::FILE *y4m_ = nullptr;
	std::FILE *wav_ = nullptr;
	uint32_t wavDataBytes_ = 0;
	int32_t headerFps_ = 0;       // the frame rate in the video file's header
	std::vector<uint8_t> latest_; // the last frame written, I420
	int32_t latestWidth_ = 0;
	int32_t latestHeight_ = 0;
};

// The writer thread and the recordings it serves. Thread-safe. Lives for the process.
class Recorder {
public:
	Recorder();
	~Recorder() = delete;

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

	void pause(bool paused);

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

	std::mutex mutex_;
	std::condition_variable changed_;
	std::deque<Job> jobs_;
	bool paused_ = false;
	bool stopping_ = false;
	bool exited_ = false;
	int finishing_ = 0;         // finalise or close jobs queued and not yet done: the writer runs though paused
	uint64_t finishQueued_ = 0; // tickets of finalise and close jobs
	uint64_t finishDone_ = 0;
	std::thread writer_;
};

} // namespace qxrtc_loopback::detail
