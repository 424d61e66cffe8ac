/*
 * One thread takes notifications from `queue`, prepares each under `lock` and delivers it without.
 * `changed` wakes that thread for new work and wakes `replace` when a delivery is over.
 */
#include "notifier.h"

namespace qxrtc_janus {

// `thread` is the last member, so the lock and the queue exist before `run` uses them.
Notifier::Notifier() : thread([this] { run(); }) {}

Notifier::~Notifier()
{
	stop();
}

bool Notifier::onNotifierThread() const
{
	return std::this_thread::get_id() == thread.get_id();
}

void Notifier::post(Prepare prepare)
{
	std::lock_guard guard(lock);
	if (stopping) {
		return;
	}
	queue.push_back(std::move(prepare));
	changed.notify_all();
}

void Notifier::replace(const std::function<void()> &assign)
{
	std::unique_lock guard(lock);
	assign();
	// Here the delivery in progress is the caller's own, and waiting for its end would never
	// finish.
	if (onNotifierThread()) {
		return;
	}
	changed.wait(guard, [this] { return !delivering; });
}

void Notifier::stop()
{
	{
		std::lock_guard guard(lock);
		if (stopping) {
			return;
		}
		stopping = true;
		queue.clear();
		changed.notify_all();
	}
	if (thread.joinable() && !onNotifierThread()) {
		thread.join();
	}
}

void Notifier::run()
{
	std::unique_lock guard(lock);
	while (!stopping) {
		if (queue.empty()) {
			changed.wait(guard);
			continue;
		}
		Prepare prepare = std::move(queue.front());
		queue.pop_front();
		// Runs with `lock` held, so a `Prepare` must not call `post` or `replace`.
		std::function<void()> call = prepare();
		delivering = true;
		guard.unlock();
		if (call) {
			call();
		}
		// What they hold (a room's last reference, say) goes without the lock.
		call = nullptr;
		prepare = nullptr;
		guard.lock();
		delivering = false;
		changed.notify_all();
	}
}

} // namespace qxrtc_janus
