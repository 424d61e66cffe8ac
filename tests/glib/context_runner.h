#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <glib.h>

#include "qxrtc_glib/owned.h"

namespace glib_test {

// A private GMainContext that the test's own thread runs, one iteration at a time.
class ContextRunner {
public:
	ContextRunner() : owned(qxrtc_glib::Owned<GMainContext>::adopt(g_main_context_new()))
	{
		g_main_context_push_thread_default(owned.get());
	}
	~ContextRunner() { g_main_context_pop_thread_default(owned.get()); }
	ContextRunner(const ContextRunner &) = delete;
	ContextRunner &operator=(const ContextRunner &) = delete;

	GMainContext *context() const { return owned.get(); }

	// Iterates until `done` or `bound` passed; whether `done` held.
	bool runUntil(const std::function<bool()> &done,
		      std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
	{
		const auto end = std::chrono::steady_clock::now() + bound;
		while (!done() && std::chrono::steady_clock::now() < end) {
			g_main_context_iteration(owned.get(), FALSE);
			g_usleep(500);
		}
		return done();
	}
	// Iterates for about `span`.
	void runFor(std::chrono::milliseconds span)
	{
		const auto end = std::chrono::steady_clock::now() + span;
		runUntil([&] { return std::chrono::steady_clock::now() >= end; }, span * 2);
	}

private:
	qxrtc_glib::Owned<GMainContext> owned;
};

// The warnings GLib's log is handed while it lives (default domain).
class WarningCapture {
public:
	WarningCapture() { handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, &WarningCapture::keep, this); }
	~WarningCapture() { g_log_remove_handler(nullptr, handler); }
	WarningCapture(const WarningCapture &) = delete;
	WarningCapture &operator=(const WarningCapture &) = delete;

	std::string text;

private:
	static void keep(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
	{
		static_cast<WarningCapture *>(self)->text += std::string(message) + "\n";
	}

	guint handler = 0;
};

} // namespace glib_test
