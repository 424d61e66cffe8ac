#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelp::bench {

// The cheapest honest synchronous hand-off to one worker: items live on the caller's stack,
// a mutex guards an intrusive list, condition variables wake the worker and the caller.
// No allocation, no event loop. The baseline for IOService::invoke.
class HandwrittenQueue {
public:
	HandwrittenQueue() : worker([this] { work(); }) {}
	HandwrittenQueue(const HandwrittenQueue &) = delete;

	~HandwrittenQueue()
	{
		{
			std::lock_guard lock(mutex);
			stopping = true;
		}
		wake.notify_one();
		worker.join();
	}

	template <typename F> void call(F &function)
	{
		Item item{&callThrough<F>, &function};
		{
			std::lock_guard lock(mutex);
			*tail = &item;
			tail = &item.next;
		}
		wake.notify_one();
		std::unique_lock lock(mutex);
		finished.wait(lock, [&item] { return item.done; });
	}

private:
	struct Item {
		void (*thunk)(void *);
		void *callable;
		Item *next = nullptr;
		bool done = false;
	};

	template <typename F> static void callThrough(void *function) { (*static_cast<F *>(function))(); }

	void work()
	{
		std::unique_lock lock(mutex);
		for (;;) {
			wake.wait(lock, [this] { return head != nullptr || stopping; });
			if (head == nullptr) {
				return;
			}
			Item *item = head;
			head = item->next;
			if (head == nullptr) {
				tail = &head;
			}
			lock.unlock();
			item->thunk(item->callable);
			lock.lock();
			item->done = true;
			finished.notify_all();
		}
	}

	std::mutex mutex;
	std::condition_variable wake;
	std::condition_variable finished;
	Item *head = nullptr;
	Item **tail = &head;
	bool stopping = false;
	std::thread worker;
};

} // namespace kelp::bench
