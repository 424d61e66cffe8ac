/*
 * Runs a GLib main loop on a thread of its own and hands it tasks in order of posting. `post`
 * queues and returns; `run` also waits for the task. Both share `tasks` with `drain` under
 * `mutex`.
 */
#include "qxrtc_janus/main_loop.h"

#include <future>
#include <memory>

#include <glib.h>

namespace qxrtc_janus {
MainLoop::MainLoop() : mainContext(g_main_context_new()), loop(g_main_loop_new(mainContext, FALSE))
{
	thread = std::thread([this] {
		// GLib code in a task that asks for the thread's default context then gets this one.
		g_main_context_push_thread_default(mainContext);
		g_main_loop_run(loop);
		g_main_context_pop_thread_default(mainContext);
	});
}

MainLoop::~MainLoop()
{
	stop();
	g_main_loop_unref(loop);
	g_main_context_unref(mainContext);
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
	// One source serves the whole queue: three tasks posted together take four dispatches, the
	// last finding the queue empty and removing the source.
	if (!drainScheduled) {
		drainScheduled = true;
		GSource *source = g_idle_source_new();
		// An idle source's own priority is lower, and busier sources could starve the tasks.
		g_source_set_priority(source, G_PRIORITY_DEFAULT);
		g_source_set_callback(source, &MainLoop::drain, this, nullptr);
		g_source_attach(source, mainContext);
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
	task();
	return G_SOURCE_CONTINUE;
}

void MainLoop::run(const std::function<void()> &task)
{
	// Waiting here for the loop thread would be waiting for itself.
	if (onLoopThread()) {
		task();
		return;
	}
	// Shared, because the loop thread may still be inside `set_value` when the waiter returns.
	auto done = std::make_shared<std::promise<void>>();
	std::future<void> finished = done->get_future();
	if (!post([&task, done] {
		    task();
		    done->set_value();
	    })) {
		task();
		return;
	}
	finished.wait();
}

void MainLoop::stop()
{
	if (onLoopThread() || !post([this] { g_main_loop_quit(loop); })) {
		return;
	}
	{
		std::lock_guard lock(mutex);
		stopped = true;
	}
	thread.join();
}

} // namespace qxrtc_janus
