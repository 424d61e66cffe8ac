/*
 * Asks a Janus video room for its participants every 100 ms until one of them publishes.
 * Connecting, creating a session, attaching to the plugin and asking form a chain of callbacks,
 * each started by the success of the one before; a failed setup step ends the wait with false. The
 * callbacks share the function's locals by reference, which works because they run only while this
 * function iterates its private context.
 */
#include "janus_room_probe.h"

#include "janus_settings.h"
#include "qxrtc_janus/janus_connection.h"

#include <glib.h>

#include <functional>

namespace qxbrowser {
namespace {

using Clock = std::chrono::steady_clock;

constexpr guint kPollIntervalMs = 100;

// An answer without a participant list, such as an error for an unknown room, counts as no
// publisher.
bool listsPublisher(const nlohmann::json &data)
{
	if (!data.contains("participants")) {
		return false;
	}
	for (const auto &participant : data["participants"]) {
		if (participant.value("publisher", false)) {
			return true;
		}
	}
	return false;
}

} // namespace

bool waitForPublisher(const std::string &url, const std::string &room, std::chrono::seconds bound)
{
	const auto end = Clock::now() + bound;
	GMainContext *context = g_main_context_new();
	// The connection's libsoup calls complete on the thread-default context.
	g_main_context_push_thread_default(context);
	bool done = false;
	bool found = false;
	{
		qxrtc_janus::JanusConnection janus(context, {});
		qxrtc_janus::HandleId handle = 0;
		// Declared ahead of `later` because the two refer to each other. Timers hold its address;
		// none is pending once `done` is set, since each path sets `done` instead of starting one.
		std::function<void()> ask;
		const auto later = [&] {
			if (Clock::now() >= end) {
				done = true;
				return;
			}
			GSource *timer = g_timeout_source_new(kPollIntervalMs);
			g_source_set_callback(
			    timer,
			    [](gpointer next) {
				    (*static_cast<std::function<void()> *>(next))();
				    return G_SOURCE_REMOVE;
			    },
			    &ask, nullptr);
			g_source_attach(timer, context);
			g_source_unref(timer);
		};
		ask = [&] {
			janus.sendMessage(handle, {{"request", "listparticipants"}, {"room", room}}, std::nullopt,
					  [&](const qxrtc_janus::Reply &reply) {
						  if (reply.ok() && listsPublisher(reply.data)) {
							  found = done = true;
							  return;
						  }
						  // No such room yet is an answer too: ask again.
						  later();
					  });
		};
		janus.connect(url, [&](const qxrtc_janus::Reply &connected) {
			if (!connected.ok()) {
				done = true;
				return;
			}
			janus.createSession([&](const qxrtc_janus::Reply &session) {
				if (!session.ok()) {
					done = true;
					return;
				}
				janus.attach(qxrtc_janus::kVideoRoomPlugin, "",
					     [&](const qxrtc_janus::Reply &attached, qxrtc_janus::HandleId id) {
						     if (!attached.ok()) {
							     done = true;
							     return;
						     }
						     handle = id;
						     ask();
					     });
			});
		});
		while (!done) {
			g_main_context_iteration(context, TRUE);
		}
		bool destroyed = !janus.connected();
		// The session is ended only over a live connection, and its reply is awaited because the
		// callback writes to `destroyed`.
		if (!destroyed) {
			janus.destroySession([&](const qxrtc_janus::Reply &) { destroyed = true; });
		}
		while (!destroyed) {
			g_main_context_iteration(context, TRUE);
		}
		janus.close();
	}
	// Runs what the closed connection left ready while the context is still the thread default.
	while (g_main_context_iteration(context, FALSE)) {
	}
	g_main_context_pop_thread_default(context);
	g_main_context_unref(context);
	return found;
}

} // namespace qxbrowser
