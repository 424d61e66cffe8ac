/*
 * Speaks Janus's JSON protocol over one WebSocket, or over a test callback in its place. request
 * stamps a message with a transaction and parks its callback in `pending`; onText matches answers
 * to it through finish and passes other messages to onHandleEvent, which checks them before they
 * reach ConnectionEvents. A periodic probe detects silence: fallSilent reports it and starts the
 * countdown to lost, and heard calls that off. connect has to succeed first, then createSession,
 * then attach, since later messages carry the ids those two obtain.
 */
#include "qxrtc_janus/janus_connection.h"

#include <algorithm>
#include <utility>

#include <glib.h>

#include "connection_input.h"
#include "janus_events.h"
#include "json_reading.h"
#include "qx_base/clean_text.h"
#include "qxrtc_glib/guarded.h"
#include "qxrtc_glib/timer.h"
#include "websocket_client.h"

namespace qxrtc_janus {
namespace {

using namespace json_reading;

constexpr const char *kSubprotocol = "janus-protocol";
// Janus's answer to a request on a session it does not know (any more).
constexpr int kJanusNoSuchSession = 458;
// Bounds of a trickled candidate: an m-line's index, its mid, and the candidate line.
constexpr uint64_t kMaxMlineIndex = 1023;
constexpr std::size_t kMaxMidBytes = 64;
constexpr std::size_t kMaxCandidateBytes = 1024;

// What names the connection's callbacks in a warning about an exception.
constexpr const char *kTimerName = "Janus connection: a timer";

// A mid: printable ASCII without spaces, short.
bool isMid(const std::string &text)
{
	if (text.empty() || text.size() > kMaxMidBytes) {
		return false;
	}
	for (const char c : text) {
		// Bytes from 0x80 up are refused too: they are negative where char is signed and above
		// 0x7F where it is not.
		if (c <= 0x20 || c >= 0x7F) {
			return false;
		}
	}
	return true;
}

// A candidate line ("candidate:..."): printable ASCII, bounded.
bool isCandidateLine(const std::string &text)
{
	if (text.size() > kMaxCandidateBytes || text.rfind("candidate:", 0) != 0) {
		return false;
	}
	for (const char c : text) {
		if (c < 0x20 || c >= 0x7F) {
			return false;
		}
	}
	return true;
}

bool isMediaKind(const std::string *text)
{
	return text && (*text == "audio" || *text == "video");
}

// An optional mid of `object`: absent or null gives an empty one; false when malformed.
bool readMid(const nlohmann::json &object, const char *key, std::string &mid)
{
	const nlohmann::json *value = member(object, key);
	if (!value || value->is_null()) {
		return true;
	}
	const auto *text = value->get_ptr<const std::string *>();
	if (!text || !isMid(*text)) {
		return false;
	}
	mid = *text;
	return true;
}

// The id in an answer's "data" (of "create" and "attach"), 0 when none.
uint64_t dataId(const nlohmann::json &message)
{
	const nlohmann::json *data = objectAt(message, "data");
	return data ? unsignedAt(*data, "id").value_or(0) : 0;
}

// The plugin's part of an answer or event and the error it carries, and the jsep; false when
// either is present but malformed.
bool readPluginData(const nlohmann::json &message, Reply &reply)
{
	if (const nlohmann::json *plugin = member(message, "plugindata")) {
		const nlohmann::json *data = objectAt(*plugin, "data");
		if (!data) {
			return false;
		}
		reply.data = *data;
		// Either key marks a failure, and a code that cannot be read becomes kErrorProtocol. An
		// error of the plugin is still a well-formed answer, so it does not make this function
		// return false.
		const nlohmann::json *code = member(*data, "error_code");
		if (code || member(*data, "error")) {
			reply.errorCode = errorCode(code).value_or(kErrorProtocol);
			const std::string *text = stringAt(*data, "error");
			reply.errorText = text ? qx_text::clean(*text) : std::string("the plugin answered an error");
		}
	}
	if (const nlohmann::json *jsep = member(message, "jsep")) {
		const std::string *type = stringAt(*jsep, "type");
		const std::string *sdp = stringAt(*jsep, "sdp");
		if (!type || (*type != "offer" && *type != "answer") || !sdp) {
			return false;
		}
		reply.jsep = nlohmann::json{{"type", *type}, {"sdp", *sdp}};
	}
	return true;
}

// Janus's own error ("janus": "error").
void readError(const nlohmann::json &message, Reply &reply)
{
	const nlohmann::json *error = objectAt(message, "error");
	reply.errorCode = error ? errorCode(member(*error, "code")).value_or(kErrorProtocol) : kErrorProtocol;
	const std::string *reason = error ? stringAt(*error, "reason") : nullptr;
	reply.errorText = reason ? qx_text::clean(*reason) : std::string("Janus answered an error");
}

// Microseconds of the monotonic clock: a change of the wall clock neither fakes a silence nor
// hides one.
gint64 now()
{
	return g_get_monotonic_time();
}

std::string secondsText(gint64 microseconds)
{
	return std::to_string(microseconds / G_USEC_PER_SEC) + " s";
}

} // namespace

// Held by a shared_ptr so that a callback may destroy the JanusConnection while a method here is
// still running; finish, lost and onText take a `keep` for that. The callbacks the state stores
// for its own timers and socket hold a weak_ptr or a plain pointer instead, since a shared one
// would form a cycle and the state would never be freed.
struct JanusConnection::State : std::enable_shared_from_this<State> {
	struct Pending {
		ReplyCallback done;
		std::unique_ptr<qxrtc_glib::Timer> timer;
		bool pluginMessage = false; // Janus's ack is not its answer
	};

	State(GMainContext *mainContext, ConnectionEvents connectionEvents)
	    : context(g_main_context_ref(mainContext)), events(std::move(connectionEvents))
	{
	}

	~State()
	{
		shut();
		g_main_context_unref(context);
	}

	// Ends everything without a callback.
	void shut()
	{
		socket.reset();
		open = false;
		sentForTesting = nullptr;
		connectDone = nullptr;
		connectTimer.cancel();
		probeTimer.cancel();
		limitTimer.cancel();
		silent = false;
		// Dropped uncalled, together with their timers. lost moves the map out beforehand because
		// its requests are still owed an answer.
		pending.clear();
		session = 0;
	}

	// Calls `task` later on the context, unless the state is gone by then.
	void later(std::function<void()> task)
	{
		qxrtc_glib::Timer::detached(
		    context, std::chrono::milliseconds(0),
		    [weak = weak_from_this(), task = std::move(task)] {
			    if (const std::shared_ptr<State> self = weak.lock()) {
				    task();
			    }
		    },
		    kTimerName);
	}

	// Reports a failure through later, so that a caller whose send fails does not have its
	// callback run before its own call returns.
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

	// shut does not reset the counter, so a transaction of an earlier connection cannot be
	// mistaken for one of this connection: after "qx7" comes "qx8", even across a reconnect.
	std::string newTransaction() { return "qx" + std::to_string(nextTransaction++); }

	bool send(const nlohmann::json &message)
	{
		if (!open) {
			return false;
		}
		// What the users put in (an SDP, a candidate) is theirs; ill-formed UTF-8 is
		// replaced rather than thrown at them.
		const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
		if (sentForTesting) {
			sentForTesting(text);
			return true;
		}
		return socket && socket->sendText(text);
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
		entry.timer = std::make_unique<qxrtc_glib::Timer>(kTimerName);
		// Plain `this` will do, as the timer lies in `pending`, which the state owns. The deadline
		// runs from the sending to the final answer; an ack to a plugin message does not restart
		// it.
		entry.timer->once(context, deadline, [this, transaction] {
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
		// Taken out of the map before the callback runs, because the callback may send new
		// requests, or close the connection and so clear `pending`. It also means that a request
		// is answered at most once: a late answer, or one after the timeout, finds no entry.
		Pending entry = std::move(found->second);
		pending.erase(found);
		entry.timer.reset();
		if (entry.done) {
			const std::shared_ptr<State> keep = shared_from_this();
			entry.done(reply);
		}
	}

	nlohmann::json sessionMessage(const char *kind) const
	{
		nlohmann::json message = {{"janus", kind}};
		// Without a session the id is left out instead of being sent as 0.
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

	// The WebSocket (or the tests' stand-in) is open: the probe starts.
	void opened()
	{
		open = true;
		silent = false;
		lastHeard = now();
		probeTimer.every(context, probePeriod, [this] { probe(); });
	}

	// The session's keepalive, or Janus's ping without a session, its answer awaited.
	void probe()
	{
		// Both values are captured as they are at the send. A timeout counts as silence only if
		// nothing at all has come since: a probe sent at 10 s that stays unanswered changes
		// nothing if some frame arrived at 11 s. `probed` keeps a late answer about an earlier
		// session from ending the one that has replaced it.
		const gint64 sentAt = now();
		const uint64_t probed = session;
		request(
		    probed ? sessionMessage("keepalive") : nlohmann::json{{"janus", "ping"}},
		    [weak = weak_from_this(), sentAt, probed](const Reply &reply) {
			    const std::shared_ptr<State> self = weak.lock();
			    if (!self) {
				    return;
			    }
			    if (reply.errorCode == kErrorTimeout && self->lastHeard < sentAt) {
				    self->fallSilent();
			    } else if (reply.errorCode == kJanusNoSuchSession && probed && probed == self->session) {
				    self->sessionEnded();
			    }
		    },
		    false, answerDeadline);
	}

	void fallSilent()
	{
		// Further probes time out while the silence lasts; they must not report it again or push
		// the limit back.
		if (!open || silent) {
			return;
		}
		silent = true;
		const gint64 quiet = now() - lastHeard;
		// The limit counts from the last sign of life, not from now: with a limit of 30 s and 12 s
		// already quiet, the timer runs for 18 s. If the limit has passed already, the wait is 0
		// ms.
		const gint64 left = std::chrono::duration_cast<std::chrono::microseconds>(silenceLimit).count() - quiet;
		limitTimer.once(context, std::chrono::milliseconds(std::max<gint64>(left, 0) / 1000), [this] {
			lost("Janus has been silent for " +
			     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silenceLimit).count()) +
			     " s");
		});
		if (events.onSilence) {
			events.onSilence(true, "no answer from Janus within " + std::to_string(answerDeadline.count()) +
						   " ms; nothing heard for " + secondsText(quiet));
		}
	}

	// Anything came from Janus.
	void heard()
	{
		// Measured before lastHeard moves, or the reported silence would come out as nothing.
		const gint64 quiet = now() - lastHeard;
		lastHeard = now();
		if (silent) {
			silent = false;
			limitTimer.cancel();
			if (events.onSilence) {
				events.onSilence(false,
						 "Janus answers again after " + secondsText(quiet) + " of silence");
			}
		}
	}

	// The WebSocket stays open. The id is cleared before the event, so that the probe turns to a
	// ping and the handler may create a new session at once.
	void sessionEnded()
	{
		session = 0;
		if (events.onSessionTimeout) {
			events.onSessionTimeout();
		}
	}

	// The connection ended without `close`.
	void lost(const std::string &why)
	{
		const std::shared_ptr<State> keep = shared_from_this();
		// Moved out before shut, which would drop them uncalled. The callbacks run once the state
		// is shut, so `connected` is already false for them, and a request they make without
		// reconnecting fails as disconnected.
		std::map<std::string, Pending> unanswered = std::move(pending);
		pending.clear();
		shut();
		Reply reply;
		reply.errorCode = kErrorDisconnected;
		reply.errorText = "the connection to Janus closed";
		for (auto &[transaction, request] : unanswered) {
			request.timer.reset();
			if (request.done) {
				request.done(reply);
			}
		}
		if (events.onClosed) {
			events.onClosed(why);
		}
	}

	// Each message is classified once, by its "janus" field, and handled as its kind says: an
	// answer to the pending request it names, the session's end, or an event of a handle.
	void onText(std::string_view text)
	{
		const std::optional<nlohmann::json> parsed = parse(text);
		if (!parsed || !parsed->is_object()) {
			return;
		}
		const nlohmann::json &message = *parsed;
		const std::string *kind = stringAt(message, "janus");
		const std::optional<JanusEvent> event = kind ? messageKind(*kind) : std::nullopt;
		if (!event) {
			return;
		}
		// A handler may destroy the JanusConnection; this keeps the state, and the event callbacks
		// it holds, until the message is done with.
		const std::shared_ptr<State> keep = shared_from_this();
		const std::string *transactionText = stringAt(message, "transaction");
		const std::string transaction = transactionText ? *transactionText : std::string();
		const auto waiting = transaction.empty() ? pending.end() : pending.find(transaction);
		const bool answers = waiting != pending.end();
		switch (*event) {
		case JanusEvent::kAck:
			// A keepalive is answered by a bare ack, which ends its request. For a plugin message
			// the ack says only that Janus took it; the result follows under the same transaction,
			// so the request stays pending.
			if (answers && !waiting->second.pluginMessage) {
				Reply reply;
				reply.message = message;
				finish(transaction, reply);
			}
			return;
		case JanusEvent::kSuccess:
		case JanusEvent::kError:
		case JanusEvent::kOtherPluginEvent:
			// When nobody waits for the transaction, these go on to the handle events: a plugin
			// event is still delivered, while a late success or error is dropped there.
			if (answers) {
				finish(transaction, answerOf(*event, message));
				return;
			}
			break;
		case JanusEvent::kSessionTimeout:
			// A timeout of another session, such as one already given up through destroySession,
			// must not end the current one.
			if (session && unsignedAt(message, "session_id") == session) {
				sessionEnded();
			}
			return;
		default:
			break;
		}
		const uint64_t sender = unsignedAt(message, "sender").value_or(0);
		if (sender == 0) {
			return;
		}
		onHandleEvent(*event, sender, message);
	}

	// The answer `message` (of kind `event`) gives to its request.
	static Reply answerOf(JanusEvent event, const nlohmann::json &message)
	{
		Reply reply;
		reply.message = message;
		if (event == JanusEvent::kError) {
			readError(message, reply);
		} else if (!readPluginData(message, reply)) {
			// readPluginData may have filled in the data before the jsep proved malformed;
			// starting over keeps the half-read parts out of the reply.
			reply = Reply();
			reply.message = message;
			reply.errorCode = kErrorProtocol;
			reply.errorText = "an answer from Janus whose plugin data or jsep could not be read";
		}
		return reply;
	}

	// An event of handle `sender`, delivered when it is well-formed, dropped otherwise.
	void onHandleEvent(JanusEvent event, HandleId sender, const nlohmann::json &message)
	{
		switch (event) {
		case JanusEvent::kOtherPluginEvent: {
			Reply reply;
			// An event can carry a plugin error as well. Only the data and the jsep are passed on,
			// so the receiver has to look for the error in the data.
			if (member(message, "plugindata") && readPluginData(message, reply) && events.onPluginEvent) {
				events.onPluginEvent(sender, reply.data, reply.jsep);
			}
			return;
		}
		case JanusEvent::kWebrtcUp:
			if (events.onWebrtcUp) {
				events.onWebrtcUp(sender);
			}
			return;
		case JanusEvent::kMediaReceiving: {
			const std::string *type = stringAt(message, "type");
			const std::optional<bool> receiving = boolAt(message, "receiving");
			std::string mid;
			if (isMediaKind(type) && receiving && readMid(message, "mid", mid) && events.onMedia) {
				events.onMedia(sender, *type, mid, *receiving);
			}
			return;
		}
		case JanusEvent::kHangup: {
			const nlohmann::json *reason = member(message, "reason");
			const auto *text = reason ? reason->get_ptr<const std::string *>() : nullptr;
			if ((!reason || text) && events.onHangup) {
				events.onHangup(sender, text ? qx_text::clean(*text) : std::string());
			}
			return;
		}
		case JanusEvent::kDetached:
			if (events.onDetached) {
				events.onDetached(sender);
			}
			return;
		case JanusEvent::kTrickle: {
			RemoteCandidate candidate;
			if (readCandidate(message, candidate) && events.onTrickle) {
				events.onTrickle(sender, candidate);
			}
			return;
		}
		case JanusEvent::kSlowlink: {
			const std::optional<bool> uplink = boolAt(message, "uplink");
			const std::string *media = stringAt(message, "media");
			const std::optional<uint64_t> lostPackets = unsignedAt(message, "lost");
			if (uplink && isMediaKind(media) && lostPackets && *lostPackets <= uint64_t{INT64_MAX} &&
			    events.onSlowlink) {
				Slowlink slowlink;
				slowlink.uplink = *uplink;
				slowlink.media = *media;
				slowlink.lost = static_cast<int64_t>(*lostPackets);
				events.onSlowlink(sender, slowlink);
			}
			return;
		}
		default:
			// An answer to no pending request (a late one, or an error of nobody's).
			return;
		}
	}

	static bool readCandidate(const nlohmann::json &message, RemoteCandidate &candidate)
	{
		const nlohmann::json *given = objectAt(message, "candidate");
		if (!given) {
			return false;
		}
		// A "completed" key decides alone: true marks the end of the candidates, and any other
		// value, false included, is refused even if a candidate line stands beside it.
		if (const nlohmann::json *completed = member(*given, "completed")) {
			candidate.completed = completed->is_boolean() && completed->get<bool>();
			return candidate.completed;
		}
		const std::optional<uint64_t> index = unsignedAt(*given, "sdpMLineIndex");
		const std::string *line = stringAt(*given, "candidate");
		if (!index || *index > kMaxMlineIndex || !line || !isCandidateLine(*line) ||
		    !readMid(*given, "sdpMid", candidate.mid)) {
			return false;
		}
		candidate.mlineIndex = static_cast<unsigned>(*index);
		candidate.candidate = *line;
		return true;
	}

	void connectTimedOut()
	{
		socket.reset();
		connectTimer.cancel();
		// Taken out of the member before it is called, since the callback may start a new connect
		// that stores its own.
		ReplyCallback done = std::move(connectDone);
		connectDone = nullptr;
		if (done) {
			Reply reply;
			reply.errorCode = kErrorTimeout;
			reply.errorText = "no WebSocket to Janus in time";
			done(reply);
		}
	}

	// An empty `why` means that the WebSocket opened. opened runs before `done`, so that `done`
	// can send its first request at once; until then send refuses everything.
	void connectEnded(const std::string &why)
	{
		connectTimer.cancel();
		ReplyCallback done = std::move(connectDone);
		connectDone = nullptr;
		Reply reply;
		if (why.empty()) {
			opened();
		} else {
			socket.reset();
			reply.errorCode = kErrorDisconnected;
			reply.errorText = why;
		}
		if (done) {
			done(reply);
		}
	}

	GMainContext *const context;
	ConnectionEvents events;
	std::unique_ptr<WebsocketClient> socket;
	bool open = false;
	std::function<void(const std::string &)> sentForTesting;
	ReplyCallback connectDone;
	qxrtc_glib::Timer connectTimer{kTimerName};
	qxrtc_glib::Timer probeTimer{kTimerName};
	qxrtc_glib::Timer limitTimer{kTimerName};
	bool silent = false;
	gint64 lastHeard = 0;
	// These timings and requestDeadline are left alone by shut, so they carry over to the next
	// connection.
	std::chrono::milliseconds probePeriod = kKeepalivePeriod;
	std::chrono::milliseconds answerDeadline = kAnswerDeadline;
	std::chrono::milliseconds silenceLimit = kSilenceLimit;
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
	// Not left to the destructor of State: a callback now running may hold the state a while
	// longer, and its timers and socket have to end here.
	state->shut();
}

void JanusConnection::connect(const std::string &url, ReplyCallback done, std::chrono::milliseconds deadline)
{
	// An earlier connection or attempt ends here without a word to its callbacks, so the new one
	// starts from an empty state.
	state->shut();
	const std::weak_ptr<State> weak = state;
	WebsocketClient::Events socketEvents;
	socketEvents.onOpened = [weak](const std::string &why) {
		qxrtc_glib::guarded("Janus connection: opening the WebSocket", [&] {
			if (const std::shared_ptr<State> self = weak.lock()) {
				self->connectEnded(why);
			}
		});
	};
	socketEvents.onText = [weak](std::string text) {
		qxrtc_glib::guarded("Janus connection: a message from Janus", [&] {
			if (const std::shared_ptr<State> self = weak.lock()) {
				self->onText(text);
			}
		});
	};
	socketEvents.onHeard = [weak] {
		qxrtc_glib::guarded("Janus connection: a frame from Janus", [&] {
			if (const std::shared_ptr<State> self = weak.lock()) {
				self->heard();
			}
		});
	};
	socketEvents.onClosed = [weak](const std::string &why) {
		qxrtc_glib::guarded("Janus connection: the end of the WebSocket", [&] {
			if (const std::shared_ptr<State> self = weak.lock()) {
				self->lost("the WebSocket to Janus ended: " + why);
			}
		});
	};
	auto socket = std::make_unique<WebsocketClient>(state->context, std::move(socketEvents));
	const std::string why = socket->connect(url, kSubprotocol);
	if (!why.empty()) {
		state->fail(std::move(done), kErrorDisconnected, why);
		return;
	}
	state->socket = std::move(socket);
	state->connectDone = std::move(done);
	State *raw = state.get();
	state->connectTimer.once(state->context, deadline, [raw] { raw->connectTimedOut(); });
}

void JanusConnection::setRequestDeadline(std::chrono::milliseconds deadline)
{
	state->requestDeadline = deadline;
}

bool JanusConnection::connected() const
{
	return state->open;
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
			    // An id of 0 is refused below because 0 stands for no session here: if it were
			    // accepted, later messages would go out without a session_id.
			    self->session = dataId(reply.message);
			    if (!self->session) {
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
		    Reply answered = reply;
		    // The handle is not stored: the caller keeps it and passes it to later calls. It is 0
		    // whenever the reply is a failure.
		    const HandleId handle = reply.ok() ? dataId(reply.message) : 0;
		    if (reply.ok() && !handle) {
			    answered.errorCode = kErrorProtocol;
			    answered.errorText = "Janus gave no handle id";
		    }
		    if (done) {
			    done(answered, handle);
		    }
	    },
	    false, state->requestDeadline);
}

void JanusConnection::sendMessage(HandleId handle, nlohmann::json body, std::optional<nlohmann::json> jsep,
				  ReplyCallback done, std::optional<std::chrono::milliseconds> deadline)
{
	nlohmann::json message = state->handleMessage("message", handle);
	message["body"] = std::move(body);
	if (jsep) {
		message["jsep"] = std::move(*jsep);
	}
	// `true` makes the request wait past Janus's ack for the plugin's own answer. A deadline given
	// by the caller replaces the connection's for this one request.
	state->request(std::move(message), std::move(done), true, deadline.value_or(state->requestDeadline));
}

void JanusConnection::trickle(HandleId handle, unsigned mlineIndex, const std::string &mid,
			      const std::string &candidate)
{
	nlohmann::json message = state->handleMessage("trickle", handle);
	message["candidate"] = {{"sdpMLineIndex", mlineIndex}, {"candidate", candidate}};
	if (!mid.empty()) {
		message["candidate"]["sdpMid"] = mid;
	}
	// Janus wants a transaction in each request, but nobody waits for this one: nothing is put in
	// `pending`, so onText ignores the ack.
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

void JanusConnection::hangup(HandleId handle, ReplyCallback done, std::optional<std::chrono::milliseconds> deadline)
{
	state->request(state->handleMessage("hangup", handle), std::move(done), false,
		       deadline.value_or(state->requestDeadline));
}

void JanusConnection::detach(HandleId handle, ReplyCallback done, std::optional<std::chrono::milliseconds> deadline)
{
	state->request(state->handleMessage("detach", handle), std::move(done), false,
		       deadline.value_or(state->requestDeadline));
}

void JanusConnection::destroySession(ReplyCallback done, std::optional<std::chrono::milliseconds> deadline)
{
	// Built before the id is cleared below, as sessionMessage reads it from the state.
	nlohmann::json message = state->sessionMessage("destroy");
	// The keepalive stops at once: the probe is Janus's ping from here on.
	state->session = 0;
	state->request(std::move(message), std::move(done), false, deadline.value_or(state->requestDeadline));
}

void JanusConnection::close()
{
	state->shut();
}

void ConnectionInput::open(JanusConnection &connection, std::function<void(const std::string &text)> sent)
{
	// shut also clears sentForTesting, so it has to come before the new one is stored.
	connection.state->shut();
	connection.state->sentForTesting = std::move(sent);
	connection.state->opened();
}

void ConnectionInput::receive(JanusConnection &connection, std::string_view text)
{
	// A copy, so that the state outlasts a handler that destroys the connection. heard comes
	// before onText, so that an answer ends a silence before it is handled itself.
	const std::shared_ptr<JanusConnection::State> state = connection.state;
	if (state->open) {
		state->heard();
		state->onText(text);
	}
}

void ConnectionInput::setProbeTimings(JanusConnection &connection, std::chrono::milliseconds period,
				      std::chrono::milliseconds answerDeadline, std::chrono::milliseconds silenceLimit)
{
	// The period is read once, when the probing starts; the other two are read at each use,
	// answerDeadline by each probe and silenceLimit when a silence begins.
	connection.state->probePeriod = period;
	connection.state->answerDeadline = answerDeadline;
	connection.state->silenceLimit = silenceLimit;
}

} // namespace qxrtc_janus
