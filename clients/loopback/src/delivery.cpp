/*
 * Delivers queued notifications on one thread, in order, each once it is due. Callers add to the
 * queue under the service's mutex; the loop takes the front entry, lets prepare turn it into an
 * observer call and makes that call unlocked. One condition variable announces new entries,
 * finished deliveries and stopping, so each waiter tests its own condition again on waking.
 */
#include "delivery.h"

namespace qxrtc_loopback::detail {
namespace {

thread_local bool deliveryThread = false;

} // namespace

// The thread is the last member declared, so run() finds the queue, flags and condition variable
// already constructed.
Delivery::Delivery(std::mutex &serviceMutex, Prepare prepareCall)
    : mutex(serviceMutex), prepare(std::move(prepareCall)), thread([this] { run(); })
{
}

bool Delivery::onDeliveryThread()
{
	return deliveryThread;
}

void Delivery::enqueue(Pending pending, std::chrono::milliseconds delay)
{
	pending.due = std::chrono::steady_clock::now() + delay;
	// An entry delayed by 100 ms followed at once by one without delay makes both due at the same
	// moment.
	if (!queue.empty() && queue.back().due > pending.due) {
		pending.due = queue.back().due; // keep the order of answers
	}
	queue.push_back(std::move(pending));
	changed.notify_all();
}

void Delivery::clear(Lock &lock)
{
	queue.clear();
	waitForDeliveryInProgress(lock);
	deliveredKinds.clear();
	droppedCount = 0;
	changed.notify_all();
}

void Delivery::waitForDeliveryInProgress(Lock &lock)
{
	if (deliveryThread) {
		return;
	}
	const uint64_t started = deliveries;
	// The counter frees a waiter even if the next delivery has begun before it wakes: 5 at the
	// start and 6 now means the awaited one is over.
	changed.wait(lock, [&] { return !inDelivery || deliveries != started; });
}

bool Delivery::waitUntilIdle(Lock &lock, std::chrono::milliseconds bound)
{
	if (deliveryThread) {
		return false;
	}
	return changed.wait_for(lock, bound, [&] { return (queue.empty() && !inDelivery) || stopping; });
}

void Delivery::stop()
{
	{
		Lock lock(mutex);
		stopping = true;
		queue.clear();
		changed.notify_all();
	}
	if (thread.joinable() && !deliveryThread) {
		thread.join();
	}
}

void Delivery::run()
{
	deliveryThread = true;
	Lock lock(mutex);
	while (!stopping) {
		if (queue.empty()) {
			changed.wait(lock);
			continue;
		}
		const auto due = queue.front().due;
		if (due > std::chrono::steady_clock::now()) {
			changed.wait_until(lock, due);
			continue;
		}
		const Pending pending = std::move(queue.front());
		queue.pop_front();
		// Set before prepare, which may release the lock, so that waiters already see this
		// delivery.
		inDelivery = true;
		if (const std::function<void()> call = prepare(lock, pending)) {
			deliveredKinds.push_back(pending.kind);
			lock.unlock();
			call();
			lock.lock();
		} else {
			++droppedCount;
		}
		inDelivery = false;
		++deliveries;
		changed.notify_all();
	}
}

} // namespace qxrtc_loopback::detail
