#pragma once

// A client of Janus's API over one WebSocket (subprotocol "janus-protocol"): one session, its
// plugin handles, transactions matched to their answers, and the events Janus pushes.
//
// Threads: a connection belongs to the GMainContext it is made with. Every member function is
// called on the thread that runs that context, and every callback (the answers and the
// events) is called there too, never inside the call that caused it. Use
// `g_main_context_invoke` (or qxrtc_glib::MainLoop::post) to get there from another thread.
//
// Answers: each request takes a callback that is called exactly once with its outcome - the
// final answer, an error from Janus or from the plugin, a timeout, or the end of the
// connection - unless the connection is destroyed first (then never). Janus's "ack" to an
// asynchronous plugin request is not an answer: the answer is the plugin's event that follows.
//
// Each message is classified once by its "janus" kind (src/janus_events.h: the one table of what
// every message and event does to a login, a room and its publish) and handled as that says.
//
// What Janus sends is never trusted: the WebSocket (src/websocket_client.h) bounds each
// message to 256 KiB and all of it to 4 MiB or 10,000 messages per 4 s, over which the
// connection ends as closed; JSON nested deeper than 64 levels, an event with a field of
// another type than Janus documents or without its handle is dropped; an answer that cannot
// be read is kErrorProtocol. The texts taken out of Janus's messages (a Reply's errorText, a
// hangup's reason) are cleaned (one line of valid UTF-8, at most 256 bytes: qx_text::clean);
// a candidate and a mid are printable ASCII within bounds; a Reply's `message` and `data` are
// Janus's JSON as it came (valid UTF-8, bounded), for the user to read with types checked.
//
// Silence: while the WebSocket is open, a probe goes every kKeepalivePeriod - the session's
// keepalive once there is a session, Janus's "ping" before - and Janus's answer is awaited for
// kAnswerDeadline. When it does not come and nothing else came meanwhile, `onSilence(true)`
// is called: within kKeepalivePeriod + kAnswerDeadline (8 s) of the last thing Janus sent. The
// next thing Janus sends calls `onSilence(false)`. A silence of kSilenceLimit (Janus's own
// session timeout: the session is gone there anyway) ends the connection as closed. A
// keepalive answered "no such session" is told as `onSessionTimeout`.
//
// A publisher:  connect, createSession, attach("janus.plugin.videoroom"), sendMessage(join
// as publisher), sendMessage(publish, offer) -> answer jsep, trickle..., onWebrtcUp.
// A subscriber: connect, createSession, attach, sendMessage(join as subscriber) -> offer jsep,
// sendMessage(start, answer), trickle..., onWebrtcUp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

typedef struct _GMainContext GMainContext;

namespace qxrtc_janus {

// The id of a plugin handle within the session.
using HandleId = uint64_t;

// Codes of failures that do not come from Janus (Janus's own codes are positive).
inline constexpr int kErrorTimeout = -1;      // no answer within the request's deadline
inline constexpr int kErrorDisconnected = -2; // the WebSocket is not open or closed meanwhile
inline constexpr int kErrorProtocol = -3;     // an answer that could not be understood

// The outcome of a request.
struct Reply {
	// 0 on success; otherwise Janus's error code ("janus": "error"), the plugin's
	// "error_code" (e.g. the VideoRoom's 426 no such room, 427 room exists, 433 wrong pin),
	// or one of the kError codes above. An error whose code is not a positive int, or a
	// plugin answer with an "error" but no such code, is kErrorProtocol.
	int errorCode = 0;
	// Why, cleaned.
	std::string errorText;
	// The whole message Janus answered with (empty when none came).
	nlohmann::json message;
	// A plugin request's "plugindata"."data" (e.g. {"videoroom": "joined", ...}); always an
	// object, empty when Janus sent none.
	nlohmann::json data = nlohmann::json::object();
	// The SDP Janus attached, as {"type": "answer"|"offer", "sdp": <string>}, if any.
	std::optional<nlohmann::json> jsep;

	bool ok() const { return errorCode == 0; }
};

using ReplyCallback = std::function<void(const Reply &reply)>;

// A candidate Janus trickles for a handle ("janus": "trickle"), or the end of them.
struct RemoteCandidate {
	unsigned mlineIndex = 0;
	std::string mid;       // may be empty
	std::string candidate; // "candidate:..."; empty when `completed`
	bool completed = false;
};

// Janus's "slowlink" event: it saw packets of `media` ("audio"/"video") lost on the way to it
// (`uplink`, what a publisher sends) or from it.
struct Slowlink {
	bool uplink = false;
	std::string media;
	int64_t lost = 0;
};

// Events Janus pushes on its own, per handle. Every member may be left empty.
struct ConnectionEvents {
	// A plugin event that answers no pending request (e.g. the VideoRoom's "publishers",
	// "unpublished", "leaving", "joining"), with its data (an object) and jsep if any.
	std::function<void(HandleId handle, const nlohmann::json &data, const std::optional<nlohmann::json> &jsep)>
	    onPluginEvent;
	// The PeerConnection of the handle is up (ICE and DTLS done).
	std::function<void(HandleId handle)> onWebrtcUp;
	// Janus receives ("receiving": true) or stopped receiving media of `type`
	// ("audio"/"video") on the handle; `mid` names the m-line when Janus gives it.
	std::function<void(HandleId handle, const std::string &type, const std::string &mid, bool receiving)> onMedia;
	// The PeerConnection of the handle is gone, with Janus's reason.
	std::function<void(HandleId handle, const std::string &reason)> onHangup;
	// Janus detached the handle on its own.
	std::function<void(HandleId handle)> onDetached;
	// A candidate of Janus's side of the handle's PeerConnection (full trickle).
	std::function<void(HandleId handle, const RemoteCandidate &candidate)> onTrickle;
	// Janus reports lost packets on the handle's PeerConnection.
	std::function<void(HandleId handle, const Slowlink &slowlink)> onSlowlink;
	// Janus stopped answering on an open WebSocket (`silent` true, with what was missed), or
	// answers again (`silent` false). The connection stays open meanwhile.
	std::function<void(bool silent, const std::string &why)> onSilence;
	// The session timed out on Janus's side.
	std::function<void()> onSessionTimeout;
	// The WebSocket ended without `close` (Janus stopped, the network went). Pending
	// requests have been answered with kErrorDisconnected before this is called.
	std::function<void(const std::string &why)> onClosed;
};

class JanusConnection {
public:
	// How long a request waits for its answer by default.
	static constexpr std::chrono::milliseconds kDefaultDeadline{10000};
	// The period of the probe (a session's keepalive, or Janus's ping).
	static constexpr std::chrono::seconds kKeepalivePeriod{5};
	// How long a probe's answer is awaited before Janus counts as silent.
	static constexpr std::chrono::seconds kAnswerDeadline{3};
	// How long a silence lasts before the connection ends as closed.
	static constexpr std::chrono::seconds kSilenceLimit{60};

	JanusConnection(GMainContext *context, ConnectionEvents events);
	JanusConnection(const JanusConnection &) = delete;
	JanusConnection &operator=(const JanusConnection &) = delete;
	// Closes the WebSocket (as `close`); no callback is called from then on.
	~JanusConnection();

	// The deadline of every later request that is given none of its own (kDefaultDeadline
	// until set).
	void setRequestDeadline(std::chrono::milliseconds deadline);

	// Opens the WebSocket to `url` (ws://host:port/ or wss://..., TLS checked against the
	// system's CA store; no proxy). `done` hears errorCode 0 once it is open, or
	// kErrorDisconnected with why (not a ws address, nothing listening, refused, TLS failure,
	// an HTTP answer other than 101 - a redirect is never followed - or a wrong upgrade), or
	// kErrorTimeout.
	void connect(const std::string &url, ReplyCallback done, std::chrono::milliseconds deadline = kDefaultDeadline);
	bool connected() const;

	// "create": a new session. On success `sessionId()` is set and the keepalive replaces
	// the ping as the probe.
	void createSession(ReplyCallback done);
	uint64_t sessionId() const;

	// "attach" to `plugin` (e.g. "janus.plugin.videoroom"); `opaqueId` may be empty. On
	// success `reply.message["data"]["id"]` is the handle, also given as `handle`.
	void attach(const std::string &plugin, const std::string &opaqueId,
		    std::function<void(const Reply &reply, HandleId handle)> done);

	// "message" to the handle's plugin with `body` (e.g. {"request": "join", ...}) and
	// optionally a `jsep`. `done` hears the plugin's synchronous answer or the event that
	// follows Janus's ack; a plugin answer carrying "error_code" is an error.
	void sendMessage(HandleId handle, nlohmann::json body, std::optional<nlohmann::json> jsep, ReplyCallback done,
			 std::optional<std::chrono::milliseconds> deadline = std::nullopt);

	// "trickle": one local candidate (`mlineIndex`, `mid` may be empty), or the end of them.
	void trickle(HandleId handle, unsigned mlineIndex, const std::string &mid, const std::string &candidate);
	void trickleCompleted(HandleId handle);

	// "hangup" of the handle's PeerConnection, "detach" of the handle, "destroy" of the
	// session (its keepalive stops at once). `done` may be empty.
	void hangup(HandleId handle, ReplyCallback done,
		    std::optional<std::chrono::milliseconds> deadline = std::nullopt);
	void detach(HandleId handle, ReplyCallback done,
		    std::optional<std::chrono::milliseconds> deadline = std::nullopt);
	void destroySession(ReplyCallback done, std::optional<std::chrono::milliseconds> deadline = std::nullopt);

	// Closes the WebSocket at once; pending requests are dropped unanswered and no event
	// follows. A new `connect` may follow.
	void close();

private:
	// The connection's own tests and fuzzer reach in through it (src/connection_input.h).
	friend struct ConnectionInput;
	struct State;
	std::shared_ptr<State> state;
};

} // namespace qxrtc_janus
