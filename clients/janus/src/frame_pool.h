#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qxrtc_janus {

// What a slot's bytes are: a video frame or a block of audio, and when it is to be shown.
struct FrameShape {
	int32_t format = 0;
	int32_t width = 0;      // video
	int32_t height = 0;     // video
	int32_t sampleRate = 0; // audio
	int32_t channels = 0;   // audio
	int32_t samples = 0;    // audio: samples per channel
	uint64_t pts = 0;       // nanoseconds of running time
};

// A bounded pool of frame buffers between the threads that push media and the thread that
// feeds it to the encoder. A push never waits: when the encoder falls behind and every slot
// is queued, the oldest queued frame is dropped (and counted) to make room for the new one.
// Slots keep their memory, so in steady state nothing is allocated per frame. Thread-safe.
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
	struct Slot {
		// The pool it belongs to, for life; atomic because whichever thread frees the buffer
		// made of the slot reads it before it holds any lock of ours.
		std::atomic<FramePool *> pool{nullptr};
		std::vector<uint8_t> bytes; // capacity only grows
		size_t size = 0;            // bytes in use
		FrameShape shape;
		// Held while the consumer has the slot, so that the pool outlives what it lent.
		std::shared_ptr<FramePool> lentBy;
	};

	struct Stats {
		int64_t queued = 0;      // frames queued in all
		int64_t dropped = 0;     // queued frames dropped unsent to make room for newer ones
		int64_t refused = 0;     // frames not taken because every slot was with the consumer
		int64_t allocations = 0; // times a slot's memory grew
	};

	// A pool is shared: `std::make_shared<FramePool>(slots)`.
	explicit FramePool(size_t slots);
	FramePool(const FramePool &) = delete;
	FramePool &operator=(const FramePool &) = delete;

	// Producer: a slot of at least `bytes` to fill - a free one, or else the oldest queued
	// one, whose frame is dropped. Null (the frame is refused) when every slot is with the
	// consumer or the pool is closed.
	Slot *acquire(size_t bytes);
	// Producer: the filled slot goes to the end of the queue.
	void queue(Slot *slot);

	// Consumer: the oldest queued slot; waits until there is one. Null once closed.
	Slot *take();
	// Consumer: the slot is free again. Any thread.
	void giveBack(Slot *slot);

	// Wakes the consumer and refuses every later frame; slots lent out come back as usual.
	void close();

	Stats stats() const;

private:
	enum class Place { kFree, kFilling, kQueued, kLent };

	size_t indexOf(const Slot *slot) const;

	mutable std::mutex mutex;
	std::condition_variable queuedOne;
	// Guarded by `mutex`.
	std::vector<Slot> slots;
	std::vector<Place> places;
	std::vector<size_t> order; // queued slots, oldest first
	bool closed = false;
	Stats counts;
};

} // namespace qxrtc_janus
