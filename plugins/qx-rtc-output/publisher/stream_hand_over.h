#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qxrtc/counted_ref.h"
#include "qxrtc/local_stream.h"
#include "qxrtc/media_frames.h"

// The per-thread hazard slots behind StreamHandOver. Not for use elsewhere.
namespace stream_hazards {

// One thread's announcement of the stream it is pushing into, on a cache line of its own.
struct alignas(64) Slot {
	std::atomic<const void *> pointer{nullptr};
	std::atomic<bool> claimed{false};
};
static_assert(std::atomic<const void *>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
	      "a push must not take a lock");

// Enough for the host's two media threads and every other thread of a process that pushes;
// a thread beyond this many still pushes safely, only more slowly (see `Overflow`).
inline constexpr std::size_t kSlotCount = 128;

// The calling thread's slot: null until its first push claims one, given back when the thread
// ends. Initial-exec so that the module, loaded with dlopen, reads it without a call.
extern thread_local constinit Slot *currentSlot __attribute__((tls_model("initial-exec")));

// True when the process is registered for expedited membarrier: the retiring side then makes
// every thread of the process execute a full fence, and a reader needs only a compiler barrier
// between announcing a pointer and checking it. Fixed when the module is loaded.
extern const bool asymmetricFences;

// Claims a free slot for the calling thread and records it in `currentSlot`; null when every
// slot is taken or the thread is already ending.
Slot *claimSlot() noexcept;

// Threads without a slot count themselves in the reader count of the current epoch instead.
// A replacement moves the epoch on and waits only for the count of the epoch it ended, so a
// steady stream of such pushes cannot hold it up for ever.
extern std::atomic<uint64_t> overflowEpoch;
extern std::atomic<int> overflowReaders[2];

// Returns once no push that may have loaded `pointer` before it was replaced is still running.
// The caller must already have replaced `pointer` where pushes load it.
void waitUntilUnused(const void *pointer) noexcept;

} // namespace stream_hazards

// Hands the local stream from the publisher's worker, which replaces it at every join, to the
// host's media threads, which push frames into it.
//
// - A push takes no lock, allocates nothing and copies nothing: it loads the stream, announces
//   it in its thread's hazard slot, checks that it is still the current one, and calls it.
// - A push sees the stream before or after a replacement, never a mix, and never a stream that
//   has been released: `replace` and the destructor release a stream only after every push that
//   loaded it has returned (they wait for those pushes, which are short).
// - Threads: `replace`, `get` and the destructor on one thread at a time (the publisher's
//   worker, then its destroying thread); the pushes on any threads, concurrently with them.
//   A push must not run inside `replace` on the same thread (the library never does that).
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
	qxrtc::ILocalStream *current = stream.load(std::memory_order_acquire);
	if (!current) {
		return;
	}
	stream_hazards::Slot *slot = stream_hazards::currentSlot;
	if (!slot) {
		slot = stream_hazards::claimSlot();
		if (!slot) {
			withStreamWithoutSlot(push);
			return;
		}
	}

	// Announce, then check that the stream announced is still the current one: a replacement
	// either happened before the check (and the check sees it) or sees the announcement.
	for (;;) {
		if (stream_hazards::asymmetricFences) {
			slot->pointer.store(current, std::memory_order_relaxed);
			std::atomic_signal_fence(std::memory_order_seq_cst);
		} else {
			slot->pointer.store(current, std::memory_order_seq_cst);
		}
		qxrtc::ILocalStream *again = stream.load(std::memory_order_seq_cst);
		if (again == current) {
			break;
		}
		current = again;
		if (!current) {
			slot->pointer.store(nullptr, std::memory_order_release);
			return;
		}
	}

	struct Withdraw {
		stream_hazards::Slot *slot;
		~Withdraw() { slot->pointer.store(nullptr, std::memory_order_release); }
	} withdraw{slot};
	push(*current);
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
