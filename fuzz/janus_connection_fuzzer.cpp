// Coverage-guided fuzzing of the Janus connection's reading of what a server sends. An input
// is a sequence of server messages, one per line, handed to a connection that has five
// requests outstanding (transactions qx1 create, qx2 attach, qx3 a plugin message, qx4 hangup,
// qx5 detach); or, when its first byte is 0, WebSocket frames (fed in chunks of the second
// byte's size) whose text messages go to the connection the same way; or, when its first
// byte is 1, the head of an answer to the WebSocket upgrade, checked as the client checks it.
//
// What must hold: no crash, no leak, no undefined behaviour (ASan, UBSan); every request is
// answered at most once; a reply that is ok carries no error (neither Janus's nor the
// plugin's); every text from the server in a reply or an event is cleaned (one line, at most
// 256 bytes); the VideoRoom fields a room reads of each answer and event (its kind, the
// publishers' and participants' ids, a refusal's text) are read without throwing, and an id
// handed on is clean and bounded. A violation aborts with a line saying which.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

#include "connection_input.h"
#include "json_reading.h"
#include "videoroom_fields.h"
#include "websocket_frames.h"
#include "websocket_handshake.h"

namespace {

using qxrtc_janus::ConnectionInput;
using qxrtc_janus::JanusConnection;
using qxrtc_janus::Reply;

constexpr int kRequests = 5;

[[noreturn]] void violated(const char *what)
{
	std::fprintf(stderr, "janus_connection_fuzzer: %s\n", what);
	std::abort();
}

void expectClean(const std::string &text)
{
	if (text.size() > 256) {
		violated("a text from the server longer than 256 bytes");
	}
	for (const char c : text) {
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
			violated("a control character in a text from the server");
		}
	}
}

void expectCleanId(const std::optional<std::string> &id)
{
	if (id && id->size() > qxrtc_janus::videoroom::kMaximumIdBytes) {
		violated("an id longer than its bound");
	}
	if (id) {
		expectClean(*id);
	}
}

// What a room takes from the VideoRoom's part of an answer or an event.
void readAsARoomDoes(const nlohmann::json &data)
{
	namespace videoroom = qxrtc_janus::videoroom;
	for (const char *key : {"videoroom", "configured", "error", "reason", "leaving", "unpublished"}) {
		videoroom::text(data, key);
	}
	videoroom::is(data, "videoroom", "joined");
	videoroom::is(data, "configured", "ok");
	const qxrtc_janus::JanusEvent kind = videoroom::eventKind(data);
	if (kind != qxrtc_janus::JanusEvent::kRemoved && kind != qxrtc_janus::JanusEvent::kParticipants &&
	    kind != qxrtc_janus::JanusEvent::kOtherPluginEvent) {
		violated("a VideoRoom event classified as no plugin event");
	}
	expectCleanId(videoroom::id(data, "room"));
	expectCleanId(videoroom::id(data, "unpublished"));
	expectCleanId(videoroom::id(data, "leaving"));
	if (const nlohmann::json *publishers = videoroom::array(data, "publishers")) {
		for (const nlohmann::json &publisher : *publishers) {
			expectCleanId(videoroom::id(publisher, "id"));
		}
	}
	if (const auto joining = data.find("joining"); joining != data.end()) {
		expectCleanId(videoroom::id(*joining, "id"));
	}
}

void checkReply(const Reply &reply)
{
	expectClean(reply.errorText);
	readAsARoomDoes(reply.data);
	if (!reply.ok()) {
		return;
	}
	if (!reply.errorText.empty()) {
		violated("an ok reply with an error text");
	}
	if (const std::string *kind = qxrtc_janus::json_reading::stringAt(reply.message, "janus");
	    kind && *kind == "error") {
		violated("Janus's error reported ok");
	}
	if (reply.data.is_object() && (reply.data.contains("error_code") || reply.data.contains("error"))) {
		violated("the plugin's error reported ok");
	}
	if (reply.jsep &&
	    (!reply.jsep->is_object() || !reply.jsep->contains("sdp") || !(*reply.jsep)["sdp"].is_string())) {
		violated("a jsep without its sdp text");
	}
}

GMainContext *fuzzContext()
{
	static GMainContext *const context = g_main_context_new();
	return context;
}

qxrtc_janus::ConnectionEvents checkedEvents()
{
	qxrtc_janus::ConnectionEvents events;
	events.onHangup = [](qxrtc_janus::HandleId, const std::string &reason) { expectClean(reason); };
	events.onPluginEvent = [](qxrtc_janus::HandleId, const nlohmann::json &data,
				  const std::optional<nlohmann::json> &jsep) {
		if (!data.is_object() || (jsep && !(*jsep)["sdp"].is_string())) {
			violated("a plugin event without an object for data or with a jsep without sdp");
		}
		readAsARoomDoes(data);
	};
	events.onTrickle = [](qxrtc_janus::HandleId handle, const qxrtc_janus::RemoteCandidate &candidate) {
		if (handle == 0 || candidate.candidate.size() > 1024 || candidate.mid.size() > 64) {
			violated("a trickled candidate out of its bounds");
		}
	};
	events.onSlowlink = [](qxrtc_janus::HandleId, const qxrtc_janus::Slowlink &slowlink) {
		if (slowlink.lost < 0 || (slowlink.media != "audio" && slowlink.media != "video")) {
			violated("a slowlink out of its bounds");
		}
	};
	return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	GMainContext *context = fuzzContext();
	g_main_context_push_thread_default(context);
	{
		JanusConnection connection(context, checkedEvents());
		ConnectionInput::open(connection, [](const std::string &) {});
		int answers[kRequests] = {};
		const auto counted = [&answers](int index) {
			return [&answers, index](const Reply &reply) {
				if (++answers[index] > 1) {
					violated("a request answered twice");
				}
				checkReply(reply);
			};
		};
		const std::chrono::milliseconds never(60000);
		connection.createSession(counted(0));
		connection.attach("janus.plugin.videoroom", "user",
				  [answer = counted(1)](const Reply &reply, qxrtc_janus::HandleId) { answer(reply); });
		connection.sendMessage(7, {{"request", "join"}}, std::nullopt, counted(2), never);
		connection.hangup(7, counted(3), never);
		connection.detach(7, counted(4), never);

		const std::string_view input(reinterpret_cast<const char *>(data), size);
		if (size >= 1 && data[0] == 1) {
			const std::string why = qxrtc_janus::checkUpgradeAnswer(
			    input.substr(1), "dGhlIHNhbXBsZSBub25jZQ==", "janus-protocol");
			if (why.size() > 512 || !qxrtc_janus::isUtf8(why) ||
			    why.find_first_of("\r\n") != std::string::npos) {
				violated("an upgrade failure that is not one clean line");
			}
		} else if (size >= 2 && data[0] == 0) {
			const std::size_t chunk = data[1] ? data[1] : 1;
			qxrtc_janus::WebsocketDecoder decoder(256 * 1024);
			bool broken = false;
			for (std::size_t at = 2; at < size && !broken; at += chunk) {
				broken =
				    !decoder
					 .feed(input.substr(at, chunk),
					       [&](qxrtc_janus::WebsocketMessage &&message) {
						       if (message.opcode == qxrtc_janus::WebsocketOpcode::Text) {
							       ConnectionInput::receive(connection, message.payload);
						       }
						       return true;
					       })
					 .empty();
			}
		} else {
			std::size_t at = 0;
			while (at <= size) {
				const std::size_t end = std::min(input.find('\n', at), size);
				ConnectionInput::receive(connection, input.substr(at, end - at));
				at = end + 1;
			}
		}
		connection.close();
	}
	while (g_main_context_iteration(context, FALSE)) {
	}
	g_main_context_pop_thread_default(context);
	return 0;
}
