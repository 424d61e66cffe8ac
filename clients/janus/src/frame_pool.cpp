/*
 * Moves each slot between four places under one mutex: acquire takes a free slot or the oldest
 * queued one, queue appends it to `order`, take lends it out and giveBack frees it. The producer
 * has to pass each acquired slot on to queue, or it stays in kFilling and is lost to the pool.
 * close frees the queued slots itself, so take returns null even if frames were still waiting.
 */
#include "frame_pool.h"

#include <algorithm>

namespace qxrtc_janus {

FramePool::FramePool(size_t slotCount) : slots(slotCount), places(slotCount, Place::kFree)
{
	order.reserve(slotCount);
	for (Slot &slot : slots) {
		slot.pool.store(this, std::memory_order_relaxed);
	}
}

size_t FramePool::indexOf(const Slot *slot) const
{
	// Holds because `slots` gets its size in the constructor and is never resized, so slot
	// addresses stay put.
	return static_cast<size_t>(slot - slots.data());
}

FramePool::Slot *FramePool::acquire(size_t bytes)
{
	std::unique_lock lock(mutex);
	if (closed) {
		++counts.refused;
		return nullptr;
	}
	size_t chosen = slots.size();
	const auto free = std::find(places.begin(), places.end(), Place::kFree);
	if (free != places.end()) {
		chosen = static_cast<size_t>(free - places.begin());
	} else if (!order.empty()) {
		chosen = order.front();
		order.erase(order.begin());
		++counts.dropped;
	} else {
		++counts.refused;
		return nullptr;
	}
	places[chosen] = Place::kFilling;
	Slot &slot = slots[chosen];
	if (slot.bytes.size() < bytes) {
		++counts.allocations;
		lock.unlock();
		// The slot is the producer's alone while it is being filled.
		slot.bytes.resize(bytes);
	}
	slot.size = bytes;
	return &slot;
}

void FramePool::queue(Slot *slot)
{
	{
		std::lock_guard lock(mutex);
		const size_t index = indexOf(slot);
		// The pool may have closed while the slot was being filled; its frame is then discarded.
		if (closed) {
			places[index] = Place::kFree;
			return;
		}
		places[index] = Place::kQueued;
		order.push_back(index);
		++counts.queued;
	}
	queuedOne.notify_one();
}

FramePool::Slot *FramePool::take()
{
	std::unique_lock lock(mutex);
	queuedOne.wait(lock, [this] { return closed || !order.empty(); });
	if (closed) {
		return nullptr;
	}
	const size_t index = order.front();
	order.erase(order.begin());
	places[index] = Place::kLent;
	slots[index].lentBy = shared_from_this();
	return &slots[index];
}

void FramePool::giveBack(Slot *slot)
{
	std::shared_ptr<FramePool> keep;
	std::lock_guard lock(mutex);
	places[indexOf(slot)] = Place::kFree;
	keep = std::move(slot->lentBy);
	// `keep` may be the last reference: it goes after the lock (declared before it).
}

void FramePool::close()
{
	{
		std::lock_guard lock(mutex);
		closed = true;
		for (size_t index : order) {
			places[index] = Place::kFree;
		}
		order.clear();
	}
	queuedOne.notify_all();
}

FramePool::Stats FramePool::stats() const
{
	std::lock_guard lock(mutex);
	return counts;
}

} // namespace qxrtc_janus
