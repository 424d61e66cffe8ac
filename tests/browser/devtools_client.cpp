/*
 * Finds the browser's page target by polling its HTTP target list, opens a WebSocket to it and
 * turns the asynchronous exchange into blocking calls. A call sends a numbered request, then
 * iterates the client's private GLib context until receive() has filed the answer under that
 * number, the connection closes or time runs out. The code that uses libsoup's asynchronous side
 * enters a ContextScope first, since libsoup completes such work on the thread-default context.
 * Signal handlers and callbacks therefore run only while that context is being iterated, so the
 * shared `answers` and `closed` need no lock.
 */
#include "devtools_client.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <thread>

#include "qxrtc_glib/context_scope.h"

namespace qxbrowser {
namespace {

using Clock = std::chrono::steady_clock;

// Screenshots and picture readings are megabytes; libsoup's default limit is 128 KiB.
constexpr guint64 kMaxMessageBytes = 256u << 20;
constexpr auto kTargetPollInterval = std::chrono::milliseconds(50);

using qxrtc_glib::ContextScope;

// Takes ownership of `error`: it is freed here, so the caller must not touch its pointer
// afterwards. Null is allowed.
std::string errorText(GError *error)
{
	std::string text = error != nullptr ? error->message : "unknown error";
	g_clear_error(&error);
	return text;
}

// The WebSocket address of the first page target, from the endpoint's target list; empty
// when there is none yet.
std::string pageTarget(SoupSession *session, const std::string &listUrl)
{
	SoupMessage *message = soup_message_new(SOUP_METHOD_GET, listUrl.c_str());
	GError *error = nullptr;
	GBytes *body = soup_session_send_and_read(session, message, nullptr, &error);
	const guint status = soup_message_get_status(message);
	g_object_unref(message);
	// A refused connection, as while the endpoint is not yet up, counts as no target yet, so the
	// constructor's loop asks again.
	if (body == nullptr) {
		g_clear_error(&error);
		return {};
	}
	gsize size = 0;
	const auto *data = static_cast<const char *>(g_bytes_get_data(body, &size));
	// With exceptions off, malformed JSON gives a discarded value, which is not an array and so
	// ends in the same empty return. The parsed value owns its data, so `body` can be released
	// first.
	const auto targets = nlohmann::json::parse(data, data + size, nullptr, false);
	g_bytes_unref(body);
	if (status != SOUP_STATUS_OK || !targets.is_array()) {
		return {};
	}
	for (const auto &target : targets) {
		if (target.value("type", "") == "page" && target.contains("webSocketDebuggerUrl")) {
			return target["webSocketDebuggerUrl"].get<std::string>();
		}
	}
	return {};
}

} // namespace

void DevToolsClient::ContextRelease::operator()(GMainContext *released) const
{
	g_main_context_unref(released);
}

// The timer sits on the same context as the awaited event, so a blocking iteration wakes up at the
// deadline even when nothing else arrives. `done` is asked once more at the end: an answer
// dispatched together with the timer still counts.
template <typename Done> bool DevToolsClient::runUntil(Done done, std::chrono::milliseconds deadline)
{
	bool timedOut = false;
	GSource *timer = g_timeout_source_new(static_cast<guint>(deadline.count()));
	g_source_set_callback(
	    timer,
	    [](gpointer flag) {
		    *static_cast<bool *>(flag) = true;
		    return G_SOURCE_REMOVE;
	    },
	    &timedOut, nullptr);
	g_source_attach(timer, context.get());
	while (!done() && !timedOut) {
		g_main_context_iteration(context.get(), TRUE);
	}
	// The timer's callback writes to `timedOut` in this frame, so the source must be gone before
	// returning.
	g_source_destroy(timer);
	g_source_unref(timer);
	return done();
}

DevToolsClient::DevToolsClient(int port, std::chrono::milliseconds deadline) : context(g_main_context_new())
{
	const ContextScope scope(context.get());
	// No proxy: everything is on this machine (and GIO's resolver would look one up on a thread).
	session = soup_session_new_with_options("proxy-resolver", nullptr, nullptr);
	const auto end = Clock::now() + deadline;
	const std::string listUrl = "http://127.0.0.1:" + std::to_string(port) + "/json/list";
	std::string target = pageTarget(session, listUrl);
	while (target.empty() && Clock::now() < end) {
		std::this_thread::sleep_for(kTargetPollInterval);
		target = pageTarget(session, listUrl);
	}
	if (target.empty()) {
		// A constructor that throws gets no destructor call, so the session has to be let go by
		// hand.
		release();
		throw DevToolsError("no page target at " + listUrl);
	}

	SoupMessage *message = soup_message_new(SOUP_METHOD_GET, target.c_str());
	GCancellable *cancellable = g_cancellable_new();
	std::string failure;
	bool answered = false;
	// Points into the constructor's frame, which is why the constructor does not go on until
	// `answered` is set.
	struct Connecting {
		DevToolsClient *client;
		std::string *failure;
		bool *answered;
	} connecting{this, &failure, &answered};
	soup_session_websocket_connect_async(
	    session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable,
	    [](GObject *source, GAsyncResult *result, gpointer data) {
		    auto *state = static_cast<Connecting *>(data);
		    GError *error = nullptr;
		    state->client->socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
		    if (state->client->socket == nullptr) {
			    *state->failure = errorText(error);
		    }
		    *state->answered = true;
	    },
	    &connecting);
	// Connecting gets what polling left over: of 60 s with a target found after 2 s, 58 s. The
	// floor of 1 ms keeps a negative rest from becoming a huge unsigned interval in runUntil().
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
	if (!runUntil([&] { return answered; }, std::max(left, std::chrono::milliseconds(1)))) {
		// A cancelled connect still calls back, and the callback refers to this frame.
		g_cancellable_cancel(cancellable);
		while (!answered) {
			g_main_context_iteration(context.get(), TRUE);
		}
	}
	g_object_unref(cancellable);
	g_object_unref(message);
	// Decided by the socket, not by the timeout, so a connect that completed in spite of the
	// cancel is still used.
	if (socket == nullptr) {
		release();
		throw DevToolsError("cannot connect to " + target + ": " + (failure.empty() ? "no answer" : failure));
	}
	soup_websocket_connection_set_max_incoming_payload_size(socket, kMaxMessageBytes);
	g_signal_connect(socket, "message",
			 G_CALLBACK(+[](SoupWebsocketConnection *, gint type, GBytes *bytes, gpointer self) {
				 if (type != SOUP_WEBSOCKET_DATA_TEXT) {
					 return;
				 }
				 gsize size = 0;
				 const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
				 static_cast<DevToolsClient *>(self)->receive(std::string(data, size));
			 }),
			 this);
	g_signal_connect(socket, "closed", G_CALLBACK(+[](SoupWebsocketConnection *, gpointer self) {
				 static_cast<DevToolsClient *>(self)->closed = true;
			 }),
			 this);
}

DevToolsClient::~DevToolsClient()
{
	release();
}

void DevToolsClient::release()
{
	const ContextScope scope(context.get());
	if (socket != nullptr) {
		// Disconnected before closing, so that nothing dispatched by the loop below calls into a
		// client that is going away.
		g_signal_handlers_disconnect_by_data(socket, this);
		if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN) {
			soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
		}
		g_clear_object(&socket);
	}
	g_clear_object(&session);
	// Dispatches what closing has made ready, without blocking for the browser's side of the
	// close.
	while (g_main_context_iteration(context.get(), FALSE)) {
	}
}

// Text that does not parse is dropped like an event. Numbers are not reused, so an answer arriving
// after its call gave up cannot be taken for a later call's.
void DevToolsClient::receive(const std::string &text)
{
	auto message = nlohmann::json::parse(text, nullptr, false);
	// Events (no id) are not asked for by anything here.
	if (message.is_object() && message.contains("id")) {
		const int id = message["id"].get<int>();
		answers[id] = std::move(message);
	}
}

nlohmann::json DevToolsClient::call(const std::string &method, const nlohmann::json &params,
				    std::chrono::milliseconds deadline)
{
	const ContextScope scope(context.get());
	if (closed) {
		throw DevToolsError(method + ": the DevTools connection is closed");
	}
	const int id = nextId++;
	const std::string text = nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump();
	soup_websocket_connection_send_text(socket, text.c_str());
	if (!runUntil([&] { return answers.contains(id) || closed; }, deadline)) {
		throw DevToolsError(method + ": no answer within " + std::to_string(deadline.count()) + " ms");
	}
	// Looks for the answer before blaming the connection: one that came just before the close is
	// still returned.
	if (!answers.contains(id)) {
		throw DevToolsError(method + ": the DevTools connection closed");
	}
	nlohmann::json answer = std::move(answers[id]);
	answers.erase(id);
	if (answer.contains("error")) {
		throw DevToolsError(method + ": " + answer["error"].dump());
	}
	return std::move(answer["result"]);
}

nlohmann::json DevToolsClient::evaluate(const std::string &expression, std::chrono::milliseconds deadline)
{
	nlohmann::json result =
	    call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
		 deadline);
	// An exception in the page is a successful protocol answer, so call() lets it through and it
	// has to be detected here.
	if (result.contains("exceptionDetails")) {
		const auto &details = result["exceptionDetails"];
		const std::string description =
		    details.contains("exception") ? details["exception"].value("description", details.value("text", ""))
						  : details.value("text", "");
		throw DevToolsError("in the page: " + expression + ": " + description);
	}
	// The protocol wraps the value twice: for `1 + 1` the result is {"result": {"type": "number",
	// "value": 2}} and 2 is returned. An expression giving undefined has no "value" and yields
	// JSON null.
	return result["result"].contains("value") ? std::move(result["result"]["value"]) : nlohmann::json();
}

} // namespace qxbrowser
