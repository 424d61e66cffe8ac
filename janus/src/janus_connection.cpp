#include "qxrtc_janus/janus_connection.h"

#include <utility>

#include <gio/gio.h>
#include <libsoup/soup.h>

namespace qxrtc_janus {
namespace {

constexpr const char *kSubprotocol = "janus-protocol";
// Janus's answers carry SDP; libsoup's default limit (128 KiB) is near enough to matter.
constexpr guint64 kMaxMessageBytes = guint64{4} << 20;

struct TimerTask {
	std::function<void()> fire;
};

gboolean fireTimer(gpointer data)
{
	static_cast<TimerTask *>(data)->fire();
	return G_SOURCE_REMOVE;
}

gboolean fireRepeating(gpointer data)
{
	static_cast<TimerTask *>(data)->fire();
	return G_SOURCE_CONTINUE;
}

void deleteTimer(gpointer data)
{
	delete static_cast<TimerTask *>(data);
}

GSource *addTimer(GMainContext *context, std::chrono::milliseconds after, bool repeating, std::function<void()> fire)
{
	GSource *source = g_timeout_source_new(static_cast<guint>(after.count()));
	g_source_set_callback(source, repeating ? fireRepeating : fireTimer, new TimerTask{std::move(fire)},
			      deleteTimer);
	g_source_attach(source, context);
	return source;
}

void dropSource(GSource *&source)
{
	if (source) {
		g_source_destroy(source);
		g_source_unref(source);
		source = nullptr;
	}
}

// Makes `context` the thread-default one while libsoup starts asynchronous work, so that
// its callbacks come back there.
class ContextScope {
public:
	explicit ContextScope(GMainContext *context) : pushed(context) { g_main_context_push_thread_default(pushed); }
	~ContextScope() { g_main_context_pop_thread_default(pushed); }
	ContextScope(const ContextScope &) = delete;
	ContextScope &operator=(const ContextScope &) = delete;

private:
	GMainContext *const pushed;
};

uint64_t idOf(const nlohmann::json &message, const char *key)
{
	const auto found = message.find(key);
	return found != message.end() && found->is_number_unsigned() ? found->get<uint64_t>() : 0;
}

std::string textOf(const nlohmann::json &object, const char *key)
{
	const auto found = object.find(key);
	return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The plugin's part of an answer or event, and the error it carries, if any.
void readPluginData(const nlohmann::json &message, Reply &reply)
{
	const auto plugin = message.find("plugindata");
	if (plugin != message.end() && plugin->is_object()) {
		reply.data = plugin->value("data", nlohmann::json::object());
	}
	if (reply.data.is_object() && reply.data.contains("error_code")) {
		const nlohmann::json &code = reply.data["error_code"];
		reply.errorCode = code.is_number_integer() ? code.get<int>() : kErrorProtocol;
		reply.errorText = textOf(reply.data, "error");
	}
	if (const auto jsep = message.find("jsep"); jsep != message.end() && jsep->is_object()) {
		reply.jsep = *jsep;
	}
}

} // namespace

struct JanusConnection::State : std::enable_shared_from_this<State> {
	struct ConnectAttempt {
		std::weak_ptr<State> state;
		GCancellable *cancellable;
		ReplyCallback done;
		bool timedOut = false;
	};

	struct Pending {
		ReplyCallback done;
		GSource *timer = nullptr;
		bool pluginMessage = false; // Janus's ack is not its answer
	};

	State(GMainContext *mainContext, ConnectionEvents connectionEvents)
	    : context(g_main_context_ref(mainContext)), events(std::move(connectionEvents))
	{
		ContextScope scope(context);
		GProxyResolver *direct = g_simple_proxy_resolver_new(nullptr, nullptr);
		soup = soup_session_new_with_options("proxy-resolver", direct, nullptr);
		g_object_unref(direct);
	}

	~State()
	{
		shut();
		g_object_unref(soup);
		g_main_context_unref(context);
	}

	// Ends everything without a callback.
	void shut()
	{
		if (connecting) {
			g_cancellable_cancel(connecting);
			g_object_unref(connecting);
			connecting = nullptr;
		}
		dropSource(connectTimer);
		dropSource(keepalive);
		for (auto &[transaction, request] : pending) {
			dropSource(request.timer);
		}
		pending.clear();
		session = 0;
		if (socket) {
			g_signal_handlers_disconnect_by_data(socket, this);
			if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN) {
				soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
			}
			g_object_unref(socket);
			socket = nullptr;
		}
	}

	// Calls `task` later on the context, unless the state is gone by then.
	void later(std::function<void()> task)
	{
		GSource *source = addTimer(context, std::chrono::milliseconds(0), false,
					   [weak = weak_from_this(), task = std::move(task)] {
						   if (const std::shared_ptr<State> self = weak.lock()) {
							   task();
						   }
					   });
		g_source_unref(source);
	}

	void fail(ReplyCallback done, int code, std::string text)
	{
		if (!done) {
			return;
		}
		later([done = std::move(done), code, text = std::move(text)] {
			Reply reply;
			reply.errorCode = code;
			reply.errorText = text;
			done(reply);
		});
	}

	std::string newTransaction() { return "qx" + std::to_string(nextTransaction++); }

	bool send(const nlohmann::json &message)
	{
		if (!socket || soup_websocket_connection_get_state(socket) != SOUP_WEBSOCKET_STATE_OPEN) {
			return false;
		}
		soup_websocket_connection_send_text(socket, message.dump().c_str());
		return true;
	}

	// Sends `message` under a new transaction whose answer goes to `done`.
	void request(nlohmann::json message, ReplyCallback done, bool pluginMessage, std::chrono::milliseconds deadline)
	{
		const std::string transaction = newTransaction();
		message["transaction"] = transaction;
		if (!send(message)) {
			fail(std::move(done), kErrorDisconnected, "not connected to Janus");
			return;
		}
		Pending entry;
		entry.done = std::move(done);
		entry.pluginMessage = pluginMessage;
		entry.timer = addTimer(context, deadline, false, [this, transaction] {
			Reply reply;
			reply.errorCode = kErrorTimeout;
			reply.errorText = "no answer from Janus in time";
			finish(transaction, reply);
		});
		pending.emplace(transaction, std::move(entry));
	}

	// Answers the pending request `transaction` with `reply`.
	void finish(const std::string &transaction, const Reply &reply)
	{
		const auto found = pending.find(transaction);
		if (found == pending.end()) {
			return;
		}
		Pending entry = std::move(found->second);
		pending.erase(found);
		dropSource(entry.timer);
		if (entry.done) {
			const std::shared_ptr<State> keep = shared_from_this();
			entry.done(reply);
		}
	}

	nlohmann::json sessionMessage(const char *kind) const
	{
		nlohmann::json message = {{"janus", kind}};
		if (session) {
			message["session_id"] = session;
		}
		return message;
	}

	nlohmann::json handleMessage(const char *kind, HandleId handle) const
	{
		nlohmann::json message = sessionMessage(kind);
		message["handle_id"] = handle;
		return message;
	}

	void startKeepalive()
	{
		dropSource(keepalive);
		keepalive = addTimer(context, std::chrono::duration_cast<std::chrono::milliseconds>(kKeepalivePeriod),
				     true, [this] {
					     nlohmann::json message = sessionMessage("keepalive");
					     message["transaction"] = newTransaction();
					     send(message);
				     });
	}

	void onText(const std::string &text)
	{
		const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
		if (!message.is_object()) {
			return;
		}
		const std::shared_ptr<State> keep = shared_from_this();
		const std::string kind = textOf(message, "janus");
		const std::string transaction = textOf(message, "transaction");
		const HandleId sender = idOf(message, "sender");
		const auto waiting = pending.find(transaction);
		if (kind == "ack") {
			if (waiting != pending.end() && !waiting->second.pluginMessage) {
				Reply reply;
				reply.message = message;
				finish(transaction, reply);
			}
			return;
		}
		if (kind == "success" || kind == "error" || (kind == "event" && waiting != pending.end())) {
			Reply reply;
			reply.message = message;
			if (kind == "error") {
				const nlohmann::json error = message.value("error", nlohmann::json::object());
				reply.errorCode = error.value("code", kErrorProtocol);
				reply.errorText = error.value("reason", std::string());
			} else {
				readPluginData(message, reply);
			}
			finish(transaction, reply);
			return;
		}
		if (kind == "event") {
			if (events.onPluginEvent) {
				Reply reply;
				readPluginData(message, reply);
				events.onPluginEvent(sender, reply.data, reply.jsep);
			}
		} else if (kind == "webrtcup") {
			if (events.onWebrtcUp) {
				events.onWebrtcUp(sender);
			}
		} else if (kind == "media") {
			if (events.onMedia) {
				events.onMedia(sender, textOf(message, "type"), textOf(message, "mid"),
					       message.value("receiving", false));
			}
		} else if (kind == "hangup") {
			if (events.onHangup) {
				events.onHangup(sender, textOf(message, "reason"));
			}
		} else if (kind == "detached") {
			if (events.onDetached) {
				events.onDetached(sender);
			}
		} else if (kind == "timeout") {
			dropSource(keepalive);
			session = 0;
			if (events.onSessionTimeout) {
				events.onSessionTimeout();
			}
		}
	}

	void onClosed()
	{
		const std::shared_ptr<State> keep = shared_from_this();
		const gushort code = socket ? soup_websocket_connection_get_close_code(socket) : 0;
		std::map<std::string, Pending> unanswered = std::move(pending);
		pending.clear();
		dropSource(keepalive);
		session = 0;
		if (socket) {
			g_signal_handlers_disconnect_by_data(socket, this);
			g_object_unref(socket);
			socket = nullptr;
		}
		Reply reply;
		reply.errorCode = kErrorDisconnected;
		reply.errorText = "the connection to Janus closed";
		for (auto &[transaction, request] : unanswered) {
			dropSource(request.timer);
			if (request.done) {
				request.done(reply);
			}
		}
		if (events.onClosed) {
			events.onClosed("the WebSocket closed (code " + std::to_string(code) + ")");
		}
	}

	static void messageReceived(SoupWebsocketConnection *, gint type, GBytes *bytes, gpointer data)
	{
		if (type != SOUP_WEBSOCKET_DATA_TEXT) {
			return;
		}
		gsize size = 0;
		const auto *text = static_cast<const char *>(g_bytes_get_data(bytes, &size));
		static_cast<State *>(data)->onText(std::string(text, size));
	}

	static void closed(SoupWebsocketConnection *, gpointer data) { static_cast<State *>(data)->onClosed(); }

	GMainContext *const context;
	ConnectionEvents events;
	SoupSession *soup = nullptr;
	SoupWebsocketConnection *socket = nullptr;
	GCancellable *connecting = nullptr;
	GSource *connectTimer = nullptr;
	GSource *keepalive = nullptr;
	uint64_t session = 0;
	uint64_t nextTransaction = 1;
	std::chrono::milliseconds requestDeadline = kDefaultDeadline;
	std::map<std::string, Pending> pending;
};

JanusConnection::JanusConnection(GMainContext *context, ConnectionEvents events)
    : state(std::make_shared<State>(context, std::move(events)))
{
}

JanusConnection::~JanusConnection()
{
	state->shut();
}

void JanusConnection::connect(const std::string &url, ReplyCallback done, std::chrono::milliseconds deadline)
{
	state->shut();
	SoupMessage *message = soup_message_new("GET", url.c_str());
	if (!message) {
		state->fail(std::move(done), kErrorDisconnected, "not a WebSocket address");
		return;
	}
	ContextScope scope(state->context);
	state->connecting = g_cancellable_new();
	auto *started =
	    new State::ConnectAttempt{state, G_CANCELLABLE(g_object_ref(state->connecting)), std::move(done)};
	state->connectTimer = addTimer(state->context, deadline, false, [started] {
		started->timedOut = true;
		g_cancellable_cancel(started->cancellable);
	});
	char *protocols[] = {const_cast<char *>(kSubprotocol), nullptr};
	soup_session_websocket_connect_async(
	    state->soup, message, nullptr, protocols, G_PRIORITY_DEFAULT, state->connecting,
	    [](GObject *source, GAsyncResult *result, gpointer data) {
		    std::unique_ptr<State::ConnectAttempt> attempt(static_cast<State::ConnectAttempt *>(data));
		    GError *error = nullptr;
		    SoupWebsocketConnection *socket =
			soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
		    const std::shared_ptr<State> self = attempt->state.lock();
		    if (!self || self->connecting != attempt->cancellable) {
			    // Closed or reconnected meanwhile: nobody waits for this one.
			    if (socket) {
				    g_object_unref(socket);
			    }
			    g_clear_error(&error);
			    g_object_unref(attempt->cancellable);
			    return;
		    }
		    g_object_unref(attempt->cancellable);
		    g_object_unref(self->connecting);
		    self->connecting = nullptr;
		    dropSource(self->connectTimer);
		    Reply reply;
		    if (socket) {
			    self->socket = socket;
			    soup_websocket_connection_set_max_incoming_payload_size(socket, kMaxMessageBytes);
			    g_signal_connect(socket, "message", G_CALLBACK(State::messageReceived), self.get());
			    g_signal_connect(socket, "closed", G_CALLBACK(State::closed), self.get());
		    } else {
			    reply.errorCode = attempt->timedOut ? kErrorTimeout : kErrorDisconnected;
			    reply.errorText = attempt->timedOut ? std::string("no WebSocket to Janus in time")
								: std::string(error ? error->message : "no WebSocket");
		    }
		    g_clear_error(&error);
		    if (attempt->done) {
			    attempt->done(reply);
		    }
	    },
	    started);
	g_object_unref(message);
}

void JanusConnection::setRequestDeadline(std::chrono::milliseconds deadline)
{
	state->requestDeadline = deadline;
}

bool JanusConnection::connected() const
{
	return state->socket && soup_websocket_connection_get_state(state->socket) == SOUP_WEBSOCKET_STATE_OPEN;
}

void JanusConnection::createSession(ReplyCallback done)
{
	std::weak_ptr<State> weak = state;
	state->request(
	    {{"janus", "create"}},
	    [weak, done = std::move(done)](const Reply &reply) {
		    const std::shared_ptr<State> self = weak.lock();
		    Reply answered = reply;
		    if (self && reply.ok()) {
			    self->session = idOf(reply.message.value("data", nlohmann::json::object()), "id");
			    if (self->session) {
				    self->startKeepalive();
			    } else {
				    answered.errorCode = kErrorProtocol;
				    answered.errorText = "Janus gave no session id";
			    }
		    }
		    if (done) {
			    done(answered);
		    }
	    },
	    false, state->requestDeadline);
}

uint64_t JanusConnection::sessionId() const
{
	return state->session;
}

void JanusConnection::attach(const std::string &plugin, const std::string &opaqueId,
			     std::function<void(const Reply &reply, HandleId handle)> done)
{
	nlohmann::json message = state->sessionMessage("attach");
	message["plugin"] = plugin;
	if (!opaqueId.empty()) {
		message["opaque_id"] = opaqueId;
	}
	state->request(
	    std::move(message),
	    [done = std::move(done)](const Reply &reply) {
		    const HandleId handle =
			reply.ok() ? idOf(reply.message.value("data", nlohmann::json::object()), "id") : 0;
		    if (done) {
			    done(reply, handle);
		    }
	    },
	    false, state->requestDeadline);
}

void JanusConnection::sendMessage(HandleId handle, nlohmann::json body, std::optional<nlohmann::json> jsep,
				  ReplyCallback done, std::chrono::milliseconds deadline)
{
	nlohmann::json message = state->handleMessage("message", handle);
	message["body"] = std::move(body);
	if (jsep) {
		message["jsep"] = std::move(*jsep);
	}
	state->request(std::move(message), std::move(done), true, deadline);
}

void JanusConnection::trickle(HandleId handle, unsigned mlineIndex, const std::string &mid,
			      const std::string &candidate)
{
	nlohmann::json message = state->handleMessage("trickle", handle);
	message["candidate"] = {{"sdpMLineIndex", mlineIndex}, {"candidate", candidate}};
	if (!mid.empty()) {
		message["candidate"]["sdpMid"] = mid;
	}
	message["transaction"] = state->newTransaction();
	state->send(message);
}

void JanusConnection::trickleCompleted(HandleId handle)
{
	nlohmann::json message = state->handleMessage("trickle", handle);
	message["candidate"] = {{"completed", true}};
	message["transaction"] = state->newTransaction();
	state->send(message);
}

void JanusConnection::hangup(HandleId handle, ReplyCallback done, std::chrono::milliseconds deadline)
{
	state->request(state->handleMessage("hangup", handle), std::move(done), false, deadline);
}

void JanusConnection::detach(HandleId handle, ReplyCallback done, std::chrono::milliseconds deadline)
{
	state->request(state->handleMessage("detach", handle), std::move(done), false, deadline);
}

void JanusConnection::destroySession(ReplyCallback done, std::chrono::milliseconds deadline)
{
	nlohmann::json message = state->sessionMessage("destroy");
	dropSource(state->keepalive);
	std::weak_ptr<State> weak = state;
	state->request(
	    std::move(message),
	    [weak, done = std::move(done)](const Reply &reply) {
		    if (const std::shared_ptr<State> self = weak.lock(); self && reply.ok()) {
			    self->session = 0;
		    }
		    if (done) {
			    done(reply);
		    }
	    },
	    false, deadline);
}

void JanusConnection::close()
{
	state->shut();
}

} // namespace qxrtc_janus
