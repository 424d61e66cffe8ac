#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxrtc_loopback/loopback_control.h"

namespace qxrtc_loopback::detail {

class LoopbackRoom;

// A notification on its way to an observer.
struct Pending {
	Notification kind{};
	int32_t code = 0;
	std::string message;
	bool withoutRoom = false;
	LoopbackRoom *room = nullptr; // room notifications: the room it is for
	std::chrono::steady_clock::time_point due{};
};

// The delivery thread and the notifications queued for it, delivered one at a time in
// order, each once it is due, by an observer call made without the lock.
//
// Part of the Service, under the Service's mutex, which it is given: every call is made
// with that mutex held, and the thread holds it except while it calls an observer.
class Delivery {
public:
	using Lock = std::unique_lock<std::mutex>;
	// Makes ready the delivery of `pending`, with the lock held (it may release it for a
	// while): returns the observer call to make without the lock, or an empty function
	// when no observer hears it and it is dropped.
	using Prepare = std::function<std::function<void()>(Lock &lock, const Pending &pending)>;

	// Starts the thread, which lives as long as the Service: for the process.
	Delivery(std::mutex &serviceMutex, Prepare prepareCall);
	Delivery(const Delivery &) = delete;
	Delivery &operator=(const Delivery &) = delete;

	static bool onDeliveryThread();

	// Queues `pending` for `delay` from now, behind those queued before.
	void enqueue(Pending pending, std::chrono::milliseconds delay);
	// Discards what is pending and waits for a delivery in progress; forgets what was
	// delivered and dropped.
	void clear(Lock &lock);
	// Waits until a delivery in progress now is over, unless called from the delivery
	// thread itself (then it is the caller's own).
	void waitForDeliveryInProgress(Lock &lock);
	// False at once on the delivery thread.
	bool waitUntilIdle(Lock &lock, std::chrono::milliseconds bound);
	// Ends the thread, discarding what is pending (process exit). Takes the lock itself.
	void stop();

	const std::vector<Notification> &delivered() const { return deliveredKinds; }
	int64_t dropped() const { return droppedCount; }

private:
	void run();

	std::mutex &mutex;
	const Prepare prepare;
	std::condition_variable changed;
	std::deque<Pending> queue;
	bool inDelivery = false;
	uint64_t deliveries = 0;
	bool stopping = false;
	std::vector<Notification> deliveredKinds;
	int64_t droppedCount = 0;
	std::thread thread;
};

} // namespace qxrtc_loopback::detail
