/*
 * Runs posted tasks one by one on a thread that drives a private GLib context. Posting queues a
 * task and makes sure an idle source is attached; that source calls drain, which takes tasks from
 * the front and removes the source once the queue is empty. Waiting for a task and stopping both
 * go through the same queue.
 */
#include "qxrtc_glib/main_loop.h"

#include <condition_variable>

#include "qxrtc_glib/guarded.h"

namespace qxrtc_glib {

MainLoop::MainLoop()
    : mainContext(Owned<GMainContext>::adopt(g_main_context_new())),
      loop(Owned<GMainLoop>::adopt(g_main_loop_new(mainContext.get(), FALSE)))
{
	thread = std::thread([this] {
		g_main_context_push_thread_default(mainContext.get());
		g_main_loop_run(loop.get());
		g_main_context_pop_thread_default(mainContext.get());
	});
}

MainLoop::~MainLoop()
{
	stop();
}

bool MainLoop::onLoopThread() const
{
	return thread.get_id() == std::this_thread::get_id();
}

bool MainLoop::post(std::function<void()> task)
{
	std::lock_guard lock(mutex);
	if (stopped) {
		return false;
	}
	tasks.push_back(std::move(task));
	// One source serves the whole queue: three posts before it empties attach one, and drain
	// clears the flag under this mutex, so no task is stranded.
	if (!drainScheduled) {
		drainScheduled = true;
		GSource *source = g_idle_source_new();
		g_source_set_priority(source, G_PRIORITY_DEFAULT);
		g_source_set_callback(source, &MainLoop::drain, this, nullptr);
		g_source_attach(source, mainContext.get());
		g_source_unref(source);
	}
	return true;
}

int MainLoop::drain(void *self)
{
	auto *mainLoop = static_cast<MainLoop *>(self);
	// One task per dispatch, so that GLib's own sources (the WebSocket, timers) interleave.
	std::function<void()> task;
	{
		std::lock_guard lock(mainLoop->mutex);
		if (mainLoop->tasks.empty()) {
			mainLoop->drainScheduled = false;
			return G_SOURCE_REMOVE;
		}
		task = std::move(mainLoop->tasks.front());
		mainLoop->tasks.pop_front();
	}
	guarded("a task on the main loop", task);
	return G_SOURCE_CONTINUE;
}

void MainLoop::run(const std::function<void()> &task)
{
	if (onLoopThread()) {
		task();
		return;
	}
	// On the caller's stack: the caller waits until the task has flagged its end.
	std::mutex doneMutex;
	std::condition_variable doneChanged;
	bool done = false;
	if (!post([&] {
		    guarded("a task run on the main loop", task);
		    std::lock_guard lock(doneMutex);
		    done = true;
		    // Notified under the lock, so the caller cannot return and destroy the condition
		    // variable while notify_one still uses it.
		    doneChanged.notify_one();
	    })) {
		task();
		return;
	}
	std::unique_lock lock(doneMutex);
	doneChanged.wait(lock, [&] { return done; });
}

void MainLoop::stop()
{
	// Quitting is itself a task, so tasks queued earlier run first; a second stop finds post
	// refused and does not join again.
	if (onLoopThread() || !post([this] { g_main_loop_quit(loop.get()); })) {
		return;
	}
	{
		std::lock_guard lock(mutex);
		stopped = true;
	}
	thread.join();
}

} // namespace qxrtc_glib
