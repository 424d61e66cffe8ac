#include "publisher/stream_hand_over.h"

#include <array>
#include <mutex>
#include <thread>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace stream_hazards {
namespace {

std::array<Slot, kSlotCount> slots;

bool registerForExpeditedBarriers() noexcept
{
	const long supported = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
	if (supported < 0 || !(supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) {
		return false;
	}
	return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Gives the thread's slot back when the thread ends. Touched once per thread, at its claim.
struct SlotOwner {
	Slot *slot = nullptr;
	~SlotOwner();
};

thread_local bool threadEnding = false;
thread_local SlotOwner slotOwner;

SlotOwner::~SlotOwner()
{
	threadEnding = true;
	currentSlot = nullptr;
	if (slot) {
		slot->claimed.store(false, std::memory_order_release);
	}
}

// Serialises the replacements' waits on the overflow epochs: a wait must not begin before the
// one that ended the previous epoch has seen its readers out.
std::mutex overflowWaits;

} // namespace

thread_local constinit Slot *currentSlot = nullptr;
const bool asymmetricFences = registerForExpeditedBarriers();
std::atomic<uint64_t> overflowEpoch{0};
std::atomic<int> overflowReaders[2]{};

Slot *claimSlot() noexcept
{
	if (threadEnding) {
		return nullptr;
	}
	for (Slot &slot : slots) {
		bool expected = false;
		if (!slot.claimed.load(std::memory_order_relaxed) &&
		    slot.claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
			slotOwner.slot = &slot;
			currentSlot = &slot;
			return &slot;
		}
	}
	return nullptr;
}

void waitForPushesInProgress() noexcept
{
	// With expedited barriers the readers mark themselves with plain stores: make every thread of
	// the process fence now, after the replacement. Without them both sides are seq_cst.
	if (asymmetricFences) {
		// Registered at load time, so the command cannot be refused.
		syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
	}
	for (Slot &slot : slots) {
		const uint64_t sequence = slot.sequence.load(std::memory_order_seq_cst);
		if (sequence & 1) {
			while (slot.sequence.load(std::memory_order_acquire) == sequence) {
				std::this_thread::yield();
			}
		}
	}

	std::lock_guard lock(overflowWaits);
	std::atomic<int> &endedEpochReaders =
	    overflowReaders[overflowEpoch.fetch_add(1, std::memory_order_seq_cst) & 1];
	while (endedEpochReaders.load(std::memory_order_seq_cst) != 0) {
		std::this_thread::yield();
	}
}

} // namespace stream_hazards

void StreamHandOver::replace(qxrtc::CountedRef<qxrtc::ILocalStream> next) noexcept
{
	qxrtc::ILocalStream *previous = stream.exchange(next.detach(), std::memory_order_seq_cst);
	if (previous) {
		stream_hazards::waitForPushesInProgress();
		previous->release();
	}
}
