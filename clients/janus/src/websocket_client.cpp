/*
 * Runs one WebSocket connection as a chain of GIO callbacks around a shared Core; the public class
 * only forwards to it. connect starts the TCP or TLS connection, connected queues the upgrade
 * request and starts the first read, and readDone passes bytes to received, which checks the
 * upgrade answer, then feeds the decoder and asks for the next read. `phase` only moves forward,
 * and the callbacks test it before acting, so a result that arrives after the end is dropped.
 * Every end goes through release; broke also reports it to the user.
 */
#include "websocket_client.h"

#include <deque>
#include <exception>
#include <utility>

#include <gio/gio.h>

#include "qx_base/clean_text.h"
#include "qxrtc_glib/context_scope.h"
#include "qxrtc_glib/owned.h"
#include "websocket_frames.h"
#include "websocket_handshake.h"

// A specialization must be declared before the first use that would instantiate it, so these
// precede Core and its Owned members.
template <> struct qxrtc_glib::OwnedTraits<GCancellable> : qxrtc_glib::GObjectTraits<GCancellable> {
};
template <> struct qxrtc_glib::OwnedTraits<GSocketClient> : qxrtc_glib::GObjectTraits<GSocketClient> {
};
template <> struct qxrtc_glib::OwnedTraits<GSocketConnection> : qxrtc_glib::GObjectTraits<GSocketConnection> {
};
template <> struct qxrtc_glib::OwnedTraits<GSocketConnectable> : qxrtc_glib::GObjectTraits<GSocketConnectable> {
};

namespace qxrtc_janus {
namespace {

using qxrtc_glib::Owned;

constexpr gsize kReadChunk = 16 * 1024;
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr guint16 kCloseNormal = 1000;
constexpr guint16 kCloseProtocolError = 1002;

using qxrtc_glib::ContextScope;

// Host and path go into the request text unescaped, so a space or line break in them would end the
// request line or begin another header. Bytes above 0x7E fail whether char is signed (then they
// are negative) or not.
bool printableAscii(std::string_view text)
{
	for (const char c : text) {
		if (c <= 0x20 || c >= 0x7F) {
			return false;
		}
	}
	return true;
}

// High byte first: 1000 is 0x03E8 and becomes the bytes 03 E8.
std::string closePayload(guint16 code)
{
	return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Rethrows the exception being handled to learn its type, so it may be called only from within a
// catch block; elsewhere `throw;` ends the program. The GIO callbacks use it because a C++
// exception must not unwind through GLib's C frames.
void warnOfException(const char *where) noexcept
{
	try {
		throw;
	} catch (const std::exception &error) {
		g_warning("WebSocket client: %s ended by an exception: %s", where,
			  qx_text::clean(error.what()).c_str());
	} catch (...) {
		g_warning("WebSocket client: %s ended by an exception", where);
	}
}

} // namespace

// Shared so that it can outlive the WebsocketClient: a user's callback may destroy the client
// while a method of Core is still on the stack. Pending operations hold weak references and do not
// keep it alive.
struct WebsocketClient::Core : std::enable_shared_from_this<Core> {
	// Closed can follow any other phase and is final, so a Core serves a single connection.
	enum class Phase { Idle, Connecting, Handshake, Open, Closed };

	// What one asynchronous operation needs until its callback: the core, if it still
	// lives, and the bytes being written.
	struct Operation {
		std::weak_ptr<Core> core;
		// GIO reads from this buffer until the write completes, even if the Core is gone by then.
		std::string bytes;
	};

	Core(GMainContext *mainContext, Events clientEvents, WebsocketLimits clientLimits)
	    : context(Owned<GMainContext>::ref(mainContext)), events(std::move(clientEvents)), limits(clientLimits),
	      decoder(clientLimits.maxMessageBytes)
	{
	}

	~Core() { release(false); }

	// Every check comes before the first change of state, so after a refused address the client is
	// still Idle and can be given another.
	std::string connect(const std::string &url, const std::string &subprotocol)
	{
		if (phase != Phase::Idle) {
			return "the WebSocket client was used already";
		}
		if (url.size() > kMaxUrlBytes) {
			return "a WebSocket address longer than " + std::to_string(kMaxUrlBytes) + " bytes";
		}
		auto uri = Owned<GUri>::adopt(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr));
		if (!uri) {
			return "not a WebSocket address";
		}
		// Everything needed is copied out before `uri` is reset, since the getters return pointers
		// into it.
		const std::string scheme = g_uri_get_scheme(uri.get());
		const char *hostName = g_uri_get_host(uri.get());
		const std::string host = hostName ? hostName : "";
		const bool tls = scheme == "wss";
		const int port = g_uri_get_port(uri.get());
		std::string path = g_uri_get_path(uri.get());
		if (const char *query = g_uri_get_query(uri.get())) {
			path.append("?").append(query);
		}
		uri.reset();
		if (scheme != "ws" && !tls) {
			return "not a ws:// or wss:// address";
		}
		if (host.empty() || !printableAscii(host) || host.find_first_of("/?#@[]") != std::string::npos) {
			return "no usable host in the WebSocket address";
		}
		if (path.empty()) {
			path = "/";
		}
		if (!printableAscii(path)) {
			return "a WebSocket address whose path is not printable";
		}
		// g_uri_get_port returns -1 when the address names no port; wss then uses 443 and ws 80.
		const guint16 usedPort = static_cast<guint16>(port > 0 ? port : (tls ? 443 : 80));
		// A colon marks an IPv6 address, which the Host header needs in brackets: ::1 with port
		// 8188 gives [::1]:8188. The port is added only if the address named one.
		std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
		if (port > 0) {
			hostHeader += ":" + std::to_string(port);
		}
		// Kept until the answer arrives, since the accept value expected there is derived from
		// this same key.
		key = newWebsocketKey();
		protocol = subprotocol;
		pendingRequest = upgradeRequest(hostHeader, path, key, protocol);

		phase = Phase::Connecting;
		cancellable = Owned<GCancellable>::adopt(g_cancellable_new());
		client = Owned<GSocketClient>::adopt(g_socket_client_new());
		g_socket_client_set_enable_proxy(client.get(), FALSE);
		g_socket_client_set_tls(client.get(), tls);
		// An address needs no resolver, nor GIO's network monitor that a name brings along.
		GSocketAddress *literal = g_hostname_is_ip_address(host.c_str())
					      ? g_inet_socket_address_new_from_string(host.c_str(), usedPort)
					      : nullptr;
		const auto address = Owned<GSocketConnectable>::adopt(
		    literal ? G_SOCKET_CONNECTABLE(literal) : g_network_address_new(host.c_str(), usedPort));
		// GIO delivers a result to the context that is the thread's default when the operation
		// starts, so the scope must be open before the call. The Operation is freed in
		// `connected`, which GIO calls even after a cancel.
		ContextScope scope(context.get());
		g_socket_client_connect_async(client.get(), address.get(), cancellable.get(), &Core::connected,
					      new Operation{weak_from_this(), {}});
		return std::string();
	}

	// The finish call comes before any test of `self`, so a connection completed just as the
	// client was closed is still picked up and its socket closed.
	static void connected(GObject *source, GAsyncResult *result, gpointer data)
	{
		std::unique_ptr<Operation> operation(static_cast<Operation *>(data));
		qxrtc_glib::OwnedError error;
		auto made = Owned<GSocketConnection>::adopt(
		    g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, error.out()));
		const std::shared_ptr<Core> self = operation->core.lock();
		if (!self || self->phase != Phase::Connecting) {
			if (made) {
				g_socket_close(g_socket_connection_get_socket(made.get()), nullptr);
			}
			return;
		}
		try {
			if (!made) {
				const std::string why = error ? error->message : "no connection";
				error.reset();
				self->broke("cannot connect: " + why);
				return;
			}
			self->connection = std::move(made);
			self->phase = Phase::Handshake;
			// queue returns before the request is written; the read can start at once because a
			// connection's two directions are independent.
			self->queue(std::move(self->pendingRequest));
			self->readMore();
		} catch (...) {
			warnOfException("connecting");
		}
	}

	// A stream allows one pending read, so this is called only after connecting and after a chunk
	// has been handled.
	void readMore()
	{
		ContextScope scope(context.get());
		g_input_stream_read_bytes_async(g_io_stream_get_input_stream(G_IO_STREAM(connection.get())), kReadChunk,
						G_PRIORITY_DEFAULT, cancellable.get(), &Core::readDone,
						new Operation{weak_from_this(), {}});
	}

	static void readDone(GObject *source, GAsyncResult *result, gpointer data)
	{
		std::unique_ptr<Operation> operation(static_cast<Operation *>(data));
		qxrtc_glib::OwnedError error;
		const auto bytes =
		    Owned<GBytes>::adopt(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
		const std::shared_ptr<Core> self = operation->core.lock();
		try {
			// A cancelled read also comes back here, finds Closed and is not reported as a
			// failure.
			if (self && (self->phase == Phase::Handshake || self->phase == Phase::Open)) {
				if (!bytes) {
					self->broke(std::string("reading failed: ") + (error ? error->message : ""));
				} else {
					gsize size = 0;
					const auto *text =
					    static_cast<const char *>(g_bytes_get_data(bytes.get(), &size));
					self->received(std::string_view(text ? text : "", size));
				}
			}
		} catch (...) {
			warnOfException("reading");
		}
	}

	// The next bytes from the server.
	void received(std::string_view bytes)
	{
		// GIO reports the end of the stream as a successful read of zero bytes.
		if (bytes.empty()) {
			broke(phase == Phase::Handshake ? "the server closed the connection before the upgrade"
							: "the server closed the TCP connection");
			return;
		}
		const gint64 now = g_get_monotonic_time();
		// A fixed window, not a sliding one: with 4000 ms, a chunk that comes 4100 ms after
		// windowStart opens a new window and is the first counted in it.
		if (now - windowStart > std::chrono::duration_cast<std::chrono::microseconds>(limits.window).count()) {
			windowStart = now;
			windowBytes = 0;
			windowMessages = 0;
		}
		windowBytes += bytes.size();
		if (windowBytes > limits.windowBytes) {
			broke("the server sent more than " + std::to_string(limits.windowBytes) + " bytes within " +
			      std::to_string(limits.window.count()) + " ms");
			return;
		}
		if (phase == Phase::Handshake) {
			// The blank line that ends the head may be split between two reads, so the search
			// steps back three bytes. If 100 bytes are held and end in \r\n\r, it starts at 97 and
			// finds the end once \n arrives, without scanning the earlier bytes again.
			const std::size_t searchFrom = head.size() < 3 ? 0 : head.size() - 3;
			head.append(bytes);
			const std::size_t end = head.find("\r\n\r\n", searchFrom);
			if (end == std::string::npos) {
				if (head.size() > kMaxUpgradeHeadBytes) {
					broke("an upgrade answer longer than " + std::to_string(kMaxUpgradeHeadBytes) +
					      " bytes");
					return;
				}
				readMore();
				return;
			}
			// Needed besides the test above, since one chunk can bring both the excess and the
			// blank line.
			if (end > kMaxUpgradeHeadBytes) {
				broke("an upgrade answer longer than " + std::to_string(kMaxUpgradeHeadBytes) +
				      " bytes");
				return;
			}
			const std::string why =
			    checkUpgradeAnswer(std::string_view(head).substr(0, end), key, protocol);
			if (!why.empty()) {
				broke(why);
				return;
			}
			// Frames may follow the head in the same read. They are kept past the four bytes of
			// the blank line and decoded after onOpened, so no message is told before the opening.
			const std::string rest = head.substr(end + 4);
			head.clear();
			head.shrink_to_fit();
			// Set before the callback, so that onOpened can already call sendText. The callback
			// may also close the client, hence the test of the phase after it.
			phase = Phase::Open;
			const std::shared_ptr<Core> keep = shared_from_this();
			if (events.onOpened) {
				events.onOpened(std::string());
			}
			if (phase != Phase::Open) {
				return;
			}
			if (!rest.empty()) {
				decode(rest);
			}
		} else {
			decode(bytes);
		}
		// Handling the chunk may have ended the connection, and readMore needs a live one.
		if (phase == Phase::Open) {
			readMore();
		}
	}

	void decode(std::string_view bytes)
	{
		// The decoder is a member, so the Core must stay alive until feed returns, whatever the
		// callbacks destroy.
		const std::shared_ptr<Core> keep = shared_from_this();
		const std::string why =
		    decoder.feed(bytes, [this](WebsocketMessage &&message) { return deliver(std::move(message)); });
		// The close frame goes first, because broke drops the connection. When deliver has ended
		// the connection itself, feed returns an empty string and the end is not told twice.
		if (!why.empty() && phase == Phase::Open) {
			closeNow(kCloseProtocolError);
			broke("the server broke the WebSocket protocol: " + why);
		}
	}

	// One message or control frame; false once the connection is over.
	bool deliver(WebsocketMessage &&message)
	{
		// Control frames count too, so a flood of tiny pings is bounded: with a limit of 10000,
		// the 10001st message in a window ends the connection.
		if (++windowMessages > limits.windowMessages) {
			broke("the server sent more than " + std::to_string(limits.windowMessages) +
			      " messages within " + std::to_string(limits.window.count()) + " ms");
			return false;
		}
		if (events.onHeard) {
			events.onHeard();
		}
		// onHeard may have closed the client, and then no text may follow.
		if (phase != Phase::Open) {
			return false;
		}
		switch (message.opcode) {
		case WebsocketOpcode::Text:
			if (events.onText) {
				events.onText(std::move(message.payload));
			}
			break;
		case WebsocketOpcode::Ping:
			// The pong returns the ping's payload and waits its turn behind frames already queued.
			queue(encodeWebsocketFrame(WebsocketOpcode::Pong, message.payload, g_random_int()));
			break;
		case WebsocketOpcode::Close: {
			std::string why = "the server closed the WebSocket";
			// The decoder passes on only an empty payload or one of at least two bytes. 03 E8
			// gives (3 << 8) | 232 = 1000, and the reason has at most 125 - 2 = 123 bytes.
			if (message.payload.size() >= 2) {
				const auto *code = reinterpret_cast<const unsigned char *>(message.payload.data());
				why += " (code " + std::to_string((code[0] << 8) | code[1]);
				if (message.payload.size() > 2) {
					why += ": " + qx_text::clean(std::string_view(message.payload).substr(2), 123);
				}
				why += ")";
			}
			closeNow(kCloseNormal);
			broke(why);
			break;
		}
		default:
			break;
		}
		return phase == Phase::Open;
	}

	void queue(std::string bytes)
	{
		// Counts whole frames, including the one being written, until `written` takes them off.
		queuedBytes += bytes.size();
		outgoing.push_back(std::move(bytes));
		writeMore();
	}

	void writeMore()
	{
		// The output stream allows one pending write, so later frames wait until `written` calls
		// this again; that also keeps them in order.
		if (writing || outgoing.empty() || !connection) {
			return;
		}
		writing = true;
		// The bytes move into the Operation before their address is taken, so the pointer given to
		// GIO stays valid while `outgoing` changes.
		auto *operation = new Operation{weak_from_this(), std::move(outgoing.front())};
		outgoing.pop_front();
		ContextScope scope(context.get());
		g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(connection.get())),
						operation->bytes.data(), operation->bytes.size(), G_PRIORITY_DEFAULT,
						cancellable.get(), &Core::written, operation);
	}

	static void written(GObject *source, GAsyncResult *result, gpointer data)
	{
		std::unique_ptr<Operation> operation(static_cast<Operation *>(data));
		qxrtc_glib::OwnedError error;
		const gboolean ok =
		    g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, error.out());
		const std::shared_ptr<Core> self = operation->core.lock();
		try {
			// release has already set queuedBytes to 0, so subtracting after it would wrap around.
			if (self && (self->phase == Phase::Handshake || self->phase == Phase::Open)) {
				self->writing = false;
				self->queuedBytes -= operation->bytes.size();
				if (!ok) {
					self->broke(std::string("writing failed: ") + (error ? error->message : ""));
				} else {
					self->writeMore();
				}
			}
		} catch (...) {
			warnOfException("writing");
		}
	}

	bool sendText(std::string_view text)
	{
		if (phase != Phase::Open) {
			return false;
		}
		// With 4194304 bytes allowed and 4194000 held, a text of 304 bytes is still queued, while
		// one of 305 is refused and ends the connection.
		if (queuedBytes + text.size() > limits.maxQueuedBytes) {
			// The answer must not come inside the call: the loss is told from the loop.
			GSource *source = g_idle_source_new();
			// The source owns the weak reference and frees it through the destroy function,
			// whether or not the callback ran. If the client is closed first, broke finds Closed
			// and does nothing.
			g_source_set_callback(
			    source,
			    [](gpointer data) -> gboolean {
				    if (const auto self = static_cast<std::weak_ptr<Core> *>(data)->lock()) {
					    try {
						    self->broke("the server does not read what is sent");
					    } catch (...) {
						    warnOfException("sending");
					    }
				    }
				    return G_SOURCE_REMOVE;
			    },
			    new std::weak_ptr<Core>(weak_from_this()),
			    [](gpointer data) { delete static_cast<std::weak_ptr<Core> *>(data); });
			g_source_attach(source, context.get());
			g_source_unref(source);
			return false;
		}
		queue(encodeWebsocketFrame(WebsocketOpcode::Text, text, g_random_int()));
		return true;
	}

	// A close frame with `code`, if it can be written at once.
	void closeNow(guint16 code)
	{
		// During a pending write part of a frame may be out already, and the server would take a
		// close frame sent now for the rest of its payload.
		if (!connection || writing) {
			return;
		}
		GOutputStream *output = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
		// Each caller drops the connection right after this, so the frame is tried once without
		// waiting and the result is not used.
		if (G_IS_POLLABLE_OUTPUT_STREAM(output) &&
		    g_pollable_output_stream_can_poll(G_POLLABLE_OUTPUT_STREAM(output))) {
			const std::string frame =
			    encodeWebsocketFrame(WebsocketOpcode::Close, closePayload(code), g_random_int());
			g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(output), frame.data(),
								   frame.size(), nullptr, nullptr);
		}
	}

	// The end, before or after the upgrade, told to the user.
	void broke(const std::string &why)
	{
		const Phase was = phase;
		// Makes the end be reported at most once, also when a callback leads back here. Resources
		// go before the callback, which thus sees a client no longer open. A failure before Open
		// goes to onOpened, which has not been called yet, a later one to onClosed.
		if (was != Phase::Connecting && was != Phase::Handshake && was != Phase::Open) {
			return;
		}
		release(false);
		const std::shared_ptr<Core> keep = shared_from_this();
		const std::string cleaned = qx_text::clean(why);
		if (was == Phase::Open) {
			if (events.onClosed) {
				events.onClosed(cleaned);
			}
		} else if (events.onOpened) {
			events.onOpened(cleaned);
		}
	}

	// Drops every resource; `polite` sends a close frame first if it can.
	void release(bool polite)
	{
		if (polite && phase == Phase::Open) {
			closeNow(kCloseNormal);
		}
		// From here on callbacks still to come find Closed and only clean up.
		phase = Phase::Closed;
		if (cancellable) {
			g_cancellable_cancel(cancellable.get());
			cancellable.reset();
		}
		if (connection) {
			// Closing the socket itself frees its descriptor now, whatever operation is
			// still to come back cancelled.
			g_socket_close(g_socket_connection_get_socket(connection.get()), nullptr);
			connection.reset();
		}
		client.reset();
		outgoing.clear();
		queuedBytes = 0;
	}

	const Owned<GMainContext> context;
	Events events;
	const WebsocketLimits limits;
	Phase phase = Phase::Idle;
	Owned<GCancellable> cancellable;
	Owned<GSocketClient> client;
	Owned<GSocketConnection> connection;
	std::string key;
	std::string protocol;
	std::string pendingRequest;
	std::string head;
	WebsocketDecoder decoder;
	std::deque<std::string> outgoing;
	std::size_t queuedBytes = 0;
	bool writing = false;
	// In microseconds of the monotonic clock, which changes of the system time do not move.
	gint64 windowStart = 0;
	uint64_t windowBytes = 0;
	uint64_t windowMessages = 0;
};

WebsocketClient::WebsocketClient(GMainContext *context, Events events, WebsocketLimits limits)
    : core(std::make_shared<Core>(context, std::move(events), limits))
{
}

WebsocketClient::~WebsocketClient()
{
	close();
}

std::string WebsocketClient::connect(const std::string &url, const std::string &protocol)
{
	return core->connect(url, protocol);
}

bool WebsocketClient::open() const
{
	return core->phase == Core::Phase::Open;
}

bool WebsocketClient::sendText(std::string_view text)
{
	return core->sendText(text);
}

void WebsocketClient::close()
{
	core->release(true);
}

} // namespace qxrtc_janus
