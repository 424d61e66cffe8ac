#pragma once

// What the Janus connection's own tests share: a main context the test thread runs, and a
// record of every event the connection delivers, one line each.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>

#include "qxrtc_glib/owned.h"
#include "qxrtc_glib/timer.h"
#include "qxrtc_janus/janus_connection.h"

namespace qxtest {

// A guard against a hang, never a timing expectation.
inline constexpr std::chrono::seconds kConnectionWaitBound{20};

// A main context of the test's own, run by the test thread while it waits.
class TestContext {
public:
	TestContext() : context(qxrtc_glib::Owned<GMainContext>::adopt(g_main_context_new())) {}
	~TestContext()
	{
		// Whatever is still due (cancelled operations) comes back before the context goes.
		while (g_main_context_iteration(context.get(), FALSE)) {
		}
	}
	TestContext(const TestContext &) = delete;
	TestContext &operator=(const TestContext &) = delete;

	GMainContext *get() const { return context.get(); }

	// Runs the context until `done` holds or `bound` passes; returns `done()`.
	bool runUntil(const std::function<bool()> &done,
		      std::chrono::milliseconds bound =
			  std::chrono::duration_cast<std::chrono::milliseconds>(kConnectionWaitBound))
	{
		const auto end = std::chrono::steady_clock::now() + bound;
		while (!done() && std::chrono::steady_clock::now() < end) {
			runFor(std::chrono::milliseconds(5));
		}
		return done();
	}

	// Runs the context for about `span`.
	void runFor(std::chrono::milliseconds span)
	{
		bool over = false;
		qxrtc_glib::Timer timer;
		timer.once(context.get(), span, [&over] { over = true; });
		while (!over) {
			g_main_context_iteration(context.get(), TRUE);
		}
	}

	// Whether no timer is left on the context: nothing of a closed connection would ever
	// wake it up again.
	bool hasNoTimers()
	{
		g_main_context_acquire(context.get());
		gint priority = 0;
		g_main_context_prepare(context.get(), &priority);
		GPollFD fds[64];
		gint timeout = 0;
		const gint count = g_main_context_query(context.get(), priority, &timeout, fds, 64);
		g_main_context_check(context.get(), priority, fds, std::min(count, 64));
		g_main_context_release(context.get());
		return timeout == -1;
	}

private:
	const qxrtc_glib::Owned<GMainContext> context;
};

// Every event of a connection, as one line each ("trickle 7 0 0 candidate:..."), in order.
struct EventLog {
	std::vector<std::string> lines;

	qxrtc_janus::ConnectionEvents events()
	{
		qxrtc_janus::ConnectionEvents events;
		events.onPluginEvent = [this](qxrtc_janus::HandleId handle, const nlohmann::json &data,
					      const std::optional<nlohmann::json> &jsep) {
			lines.push_back("event " + std::to_string(handle) + " " + data.dump() +
					(jsep ? " " + jsep->dump() : std::string()));
		};
		events.onWebrtcUp = [this](qxrtc_janus::HandleId handle) {
			lines.push_back("up " + std::to_string(handle));
		};
		events.onMedia = [this](qxrtc_janus::HandleId handle, const std::string &type, const std::string &mid,
					bool receiving) {
			lines.push_back("media " + std::to_string(handle) + " " + type + " " + mid + " " +
					(receiving ? "true" : "false"));
		};
		events.onHangup = [this](qxrtc_janus::HandleId handle, const std::string &reason) {
			lines.push_back("hangup " + std::to_string(handle) + " " + reason);
		};
		events.onDetached = [this](qxrtc_janus::HandleId handle) {
			lines.push_back("detached " + std::to_string(handle));
		};
		events.onTrickle = [this](qxrtc_janus::HandleId handle, const qxrtc_janus::RemoteCandidate &candidate) {
			lines.push_back("trickle " + std::to_string(handle) + " " +
					(candidate.completed ? std::string("completed")
							     : std::to_string(candidate.mlineIndex) + " " +
								   candidate.mid + " " + candidate.candidate));
		};
		events.onSlowlink = [this](qxrtc_janus::HandleId handle, const qxrtc_janus::Slowlink &slowlink) {
			lines.push_back("slowlink " + std::to_string(handle) + " " +
					(slowlink.uplink ? "up " : "down ") + slowlink.media + " " +
					std::to_string(slowlink.lost));
		};
		events.onSilence = [this](bool silent, const std::string &) {
			lines.push_back(silent ? "silent" : "heard");
		};
		events.onSessionTimeout = [this] { lines.push_back("timeout"); };
		events.onClosed = [this](const std::string &why) { lines.push_back("closed " + why); };
		return events;
	}

	bool has(const std::string &prefix) const
	{
		for (const std::string &line : lines) {
			if (line.rfind(prefix, 0) == 0) {
				return true;
			}
		}
		return false;
	}
};

} // namespace qxtest
