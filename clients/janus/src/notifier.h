#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qxrtc_janus {

// The thread every observer is called on, one notification at a time, in order of posting.
// It is not the main loop thread, so that an observer that takes its time or calls back
// into the library never holds up Janus's WebSocket or webrtcbin.
//
// Observer pointers live wherever their owner keeps them and are read and written only
// under `mutex()`: a notification picks its observer when its turn comes, and `replace`
// waits until the notification in delivery is over, so when it returns the old observer is
// never called again.
class Notifier {
public:
	// Runs under the lock when the notification's turn comes; returns the call to make
	// without the lock, or an empty function when nobody is to hear it.
	using Prepare = std::function<std::function<void()>()>;

	Notifier();
	Notifier(const Notifier &) = delete;
	Notifier &operator=(const Notifier &) = delete;
	~Notifier();

	std::mutex &mutex() { return lock; }
	bool onNotifierThread() const;

	void post(Prepare prepare);
	// Runs `assign` (which stores a new observer) under the lock, then waits until a
	// notification in delivery is over, unless called from inside one.
	void replace(const std::function<void()> &assign);
	// Discards what is pending and ends the thread (process exit).
	void stop();

private:
	void run();

	std::mutex lock;
	std::condition_variable changed;
	// Guarded by `lock`.
	std::deque<Prepare> queue;
	bool delivering = false;
	bool stopping = false;
	std::thread thread;
};

} // namespace qxrtc_janus
