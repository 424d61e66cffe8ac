#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qxrtc/counted_ref.h"
#include "qxrtc/local_stream.h"
#include "qxrtc/media_frames.h"

// The per-thread slots behind StreamHandOver. Not for use elsewhere.
namespace stream_hazards {

// One thread's mark, on a pair of cache lines of its own (the prefetcher fetches lines in
// pairs): its sequence is odd while the thread is inside a push, and moves on by two with
// every push.
struct alignas(128) Slot {
	std::atomic<uint64_t> sequence{0};
	std::atomic<bool> claimed{false};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
	      "a push must not take a lock");

// Enough for the host's two media threads and every other thread of a process that pushes;
// a thread beyond this many still pushes safely, only more slowly (`overflowReaders`).
inline constexpr std::size_t kSlotCount = 128;

// The calling thread's slot: null until its first push claims one, given back when the thread
// ends. Initial-exec so that the module, loaded with dlopen, reads it without a call.
extern thread_local constinit Slot *currentSlot __attribute__((tls_model("initial-exec")));

// True when the process is registered for expedited membarrier: the replacing side then makes
// every thread of the process execute a full fence, and a reader needs only a compiler barrier
// between marking itself inside and loading the stream. Fixed when the module is loaded.
extern const bool asymmetricFences;

// Claims a free slot for the calling thread and records it in `currentSlot`; null when every
// slot is taken or the thread is already ending.
Slot *claimSlot() noexcept;

// Threads without a slot count themselves in the reader count of the current epoch instead.
// A replacement moves the epoch on and waits only for the count of the epoch it ended, so a
// steady stream of such pushes cannot hold it up for ever.
extern std::atomic<uint64_t> overflowEpoch;
extern std::atomic<int> overflowReaders[2];

// Returns once every push that was in progress when it was called has ended, so no push can
// still use a stream that the caller replaced before calling it.
void waitForPushesInProgress() noexcept;

} // namespace stream_hazards

// Hands the local stream from the publisher's worker, which replaces it at every join, to the
// host's media threads, which push frames into it.
//
// - A push takes no lock, allocates nothing and copies nothing: it marks its thread's slot
//   inside, loads the stream, calls it, and marks the slot outside again.
// - A push sees the stream before or after a replacement, never a mix, and never a stream that
//   has been released: `replace` and the destructor release a stream only after every push that
//   loaded it has returned (they wait for those pushes, which are short).
// - Threads: `replace`, `get` and the destructor on one thread at a time (the publisher's
//   worker, then its destroying thread); the pushes on any threads, concurrently with them.
//   A push must not run inside `replace` or inside another push on the same thread (the
//   library never does that). A replacement waits for the pushes in progress on every thread,
//   each of which is one call into the library.
class StreamHandOver {
public:
	StreamHandOver() noexcept = default;
	~StreamHandOver() { replace(nullptr); }

	StreamHandOver(const StreamHandOver &) = delete;
	StreamHandOver &operator=(const StreamHandOver &) = delete;

	// Puts `next` (possibly empty) in place, then releases the stream held before.
	void replace(qxrtc::CountedRef<qxrtc::ILocalStream> next) noexcept;

	// The stream held now; for the thread that replaces it, which may call it freely.
	qxrtc::ILocalStream *get() const noexcept { return stream.load(std::memory_order_relaxed); }
	explicit operator bool() const noexcept { return get() != nullptr; }

	// Calls the stream's push with `frame` when a stream is held; otherwise nothing happens.
	void pushAudioFrame(const RtcAudioFrame *frame)
	{
		withStream([frame](qxrtc::ILocalStream &target) { target.pushAudioFrame(frame); });
	}
	void pushVideoFrame(const RtcVideoFrame *frame)
	{
		withStream([frame](qxrtc::ILocalStream &target) { target.pushVideoFrame(frame); });
	}

private:
	template <class Push> void withStream(Push push);
	template <class Push> void withStreamWithoutSlot(Push push);

	std::atomic<qxrtc::ILocalStream *> stream{nullptr};
};

template <class Push> inline void StreamHandOver::withStream(Push push)
{
	stream_hazards::Slot *slot = stream_hazards::currentSlot;
	if (!slot) {
		slot = stream_hazards::claimSlot();
		if (!slot) {
			withStreamWithoutSlot(push);
			return;
		}
	}

	// Mark this thread inside (an odd sequence), then load: a replacement either happened
	// before the load (and the load sees it) or sees the mark and waits for the push to end.
	const uint64_t sequence = slot->sequence.load(std::memory_order_relaxed);
	if (stream_hazards::asymmetricFences) {
		slot->sequence.store(sequence + 1, std::memory_order_relaxed);
		std::atomic_signal_fence(std::memory_order_seq_cst);
	} else {
		slot->sequence.store(sequence + 1, std::memory_order_seq_cst);
	}
	struct Leave {
		stream_hazards::Slot *slot;
		uint64_t sequence;
		~Leave() { slot->sequence.store(sequence + 2, std::memory_order_release); }
	} leave{slot, sequence};
	if (qxrtc::ILocalStream *current = stream.load(std::memory_order_seq_cst)) {
		push(*current);
	}
}

template <class Push> void StreamHandOver::withStreamWithoutSlot(Push push)
{
	// Count in, then check that the epoch did not move meanwhile: a replacement that ends
	// this epoch then sees the count.
	std::atomic<int> *readers;
	for (;;) {
		const uint64_t epoch = stream_hazards::overflowEpoch.load(std::memory_order_seq_cst);
		readers = &stream_hazards::overflowReaders[epoch & 1];
		readers->fetch_add(1, std::memory_order_seq_cst);
		if (stream_hazards::overflowEpoch.load(std::memory_order_seq_cst) == epoch) {
			break;
		}
		readers->fetch_sub(1, std::memory_order_release);
	}
	struct CountOut {
		std::atomic<int> *readers;
		~CountOut() { readers->fetch_sub(1, std::memory_order_release); }
	} countOut{readers};
	if (qxrtc::ILocalStream *current = stream.load(std::memory_order_seq_cst)) {
		push(*current);
	}
}
