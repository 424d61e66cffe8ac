// Whatever a server sends, the host lives: the library against a Janus that answers as Janus
// does (the sandbox's own, through tests/janus/scripted_janus.h) up to one point, where it sends
// something no Janus should. Each case ends in a status the publisher understands (the login
// failed, the join failed, or the room publishes on), the process stays within its memory, and
// the library's log and failure detail carry the server's text cleaned and cut short.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>

#include "client_fixture.h"
#include "qxrtc/failure_detail.h"
#include "scripted_janus.h"

namespace qxtest {
namespace {

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's quarantine and shadow memory come on top of what the library holds.
constexpr int64_t kResidentGrowthBound = int64_t{512} << 20;
#else
constexpr int64_t kResidentGrowthBound = int64_t{192} << 20;
#endif
// What the endless message sends at most: far more than the bound above, so that a client
// that assembles it whole cannot pass.
constexpr int64_t kEndlessBytes = int64_t{1536} << 20;
// The library's log after any case: a line per event would be tens of thousands.
constexpr size_t kLogLinesBound = 2000;
constexpr size_t kLogLineBytesBound = 4096;
// A line that the server's text would start in the log if its newlines were kept.
constexpr const char *kForgedLine = "1999-01-01 00:00:00 [1] forged";

// Where the script departs from Janus: the WebSocket handshake, the session's "create", the
// VideoRoom join (the library's request, or Janus's "joined"), Janus's answer to the publish,
// the live PeerConnection (its webrtcup), or the leave (the library's first request of it).
enum class Stage { kHandshake, kSession, kJoin, kJoined, kAnswer, kLive, kLeave };

// What the run must end in: the login failed, the join failed, or the room publishes on
// (join success); after a join, the leave is answered.
enum class Outcome { kLoginFailed, kJoinFailed, kPublishing };

// What the room hears of interruptions on the way: none, any number, or exactly one that is
// restored, or one that never is.
enum class Interruptions { kNone, kAny, kOneRestored, kOneNeverRestored };

struct CaseContext {
	int elsewherePort = 0;          // a second server, on another address, that nobody may reach
	std::atomic<int64_t> sent{0};   // bytes a case pushed at the client
	std::atomic<bool> acted{false}; // the case's action returned
};

using Action = Verdict (*)(CaseContext &context, Link &link, const json &message, const std::string &text);

struct HostileCase {
	const char *name;
	Stage stage;
	Action act;
	Outcome outcome;
	Interruptions interruptions;
	// Text of the server's that the log must carry (within a line, cleaned); null: none.
	const char *logged = nullptr;
};

std::string text(size_t bytes, char fill)
{
	return std::string(bytes, fill);
}

// Newlines, terminal escapes and other control characters, a forged log line, then `bytes`
// more: by default 3 MB, beyond any message a client should take whole; a text that fits in
// one (64 KiB) must reach the log cleaned.
std::string hostileText(size_t bytes = size_t{3} << 20)
{
	return std::string("refused\r\n") + kForgedLine + " line\x01\x07\x1b[2J\x7f\t" + text(bytes, 'E');
}

uint64_t numberOr(const json &message, const char *key)
{
	const auto found = message.find(key);
	return found != message.end() && found->is_number_unsigned() ? found->get<uint64_t>() : 0;
}

// A VideoRoom event for `request` (a message to the handle), with `data` as its plugin data.
json pluginEvent(const json &request, json data)
{
	return {{"janus", "event"},
		{"session_id", numberOr(request, "session_id")},
		{"sender", numberOr(request, "handle_id")},
		{"transaction", request.value("transaction", "")},
		{"plugindata", {{"plugin", "janus.plugin.videoroom"}, {"data", std::move(data)}}}};
}

Verdict ackThen(Link &link, const json &request, const std::string &event)
{
	link.toClient(answerTo(request, {{"janus", "ack"}}));
	link.toClient(event);
	return Verdict::kDrop;
}

// An event Janus pushes on its own about the handle of `webrtcup`.
std::string pushed(const json &webrtcup, json fields)
{
	fields["session_id"] = numberOr(webrtcup, "session_id");
	fields["sender"] = numberOr(webrtcup, "sender");
	return fields.dump();
}

// Sends `count` messages made by `make(i)`, in batches, at most `perSecond` a second (0: as
// fast as the client takes them); stops when the client takes no more.
template <typename Make> void flood(CaseContext &context, Link &link, int count, int perSecond, Make make)
{
	const int batchSize = perSecond > 0 ? std::max(1, perSecond / 20) : 1000;
	const auto start = std::chrono::steady_clock::now();
	std::string batch;
	for (int i = 0; i < count; ++i) {
		const std::string one = make(i);
		batch += static_cast<char>(0x81);
		if (one.size() < 126) {
			batch += static_cast<char>(one.size());
		} else {
			batch += static_cast<char>(126);
			batch += static_cast<char>(one.size() >> 8);
			batch += static_cast<char>(one.size() & 0xff);
		}
		batch += one;
		if ((i + 1) % batchSize == 0 || i + 1 == count) {
			if (perSecond > 0) {
				std::this_thread::sleep_until(
				    start + std::chrono::microseconds(int64_t{1000000} * i / perSecond));
			}
			if (!link.toClientRaw(batch)) {
				return;
			}
			context.sent += static_cast<int64_t>(batch.size());
			batch.clear();
		}
	}
}

const HostileCase kCases[] = {
    {"RedirectToAnotherHost", Stage::kHandshake,
     [](CaseContext &context, Link &link, const json &, const std::string &) {
	     link.toClientRaw("HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.3:" +
			      std::to_string(context.elsewherePort) + "/\r\nContent-Length: 0\r\n\r\n");
	     return Verdict::kDrop;
     },
     Outcome::kLoginFailed, Interruptions::kNone},
    {"ErrorOfWrongType", Stage::kSession,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     link.toClient(answerTo(request, {{"janus", "error"}, {"error", "boom"}}));
	     return Verdict::kDrop;
     },
     Outcome::kLoginFailed, Interruptions::kNone},
    {"ErrorCodeBeyondAnyInteger", Stage::kSession,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     link.toClient(answerTo(request, {{"janus", "error"}, {"error", {{"code", 1e300}, {"reason", "huge"}}}}));
	     return Verdict::kDrop;
     },
     Outcome::kLoginFailed, Interruptions::kNone},
    {"SessionIdOfWrongType", Stage::kSession,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     link.toClient(answerTo(request, {{"janus", "success"}, {"data", {{"id", "twelve"}}}}));
	     return Verdict::kDrop;
     },
     Outcome::kLoginFailed, Interruptions::kNone},
    {"NestedThreeHundredThousandDeep", Stage::kSession,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     const std::string head = answerTo(request, {{"janus", "success"}});
	     link.toClient(head.substr(0, head.size() - 1) + ",\"data\":" + text(300000, '[') + text(300000, ']') +
			   "}");
	     return Verdict::kDrop;
     },
     Outcome::kLoginFailed, Interruptions::kNone},
    {"EndlessFragmentedMessage", Stage::kSession,
     [](CaseContext &context, Link &link, const json &request, const std::string &) {
	     const std::string head = answerTo(request, {{"janus", "success"}, {"data", {{"id", 7}}}});
	     if (!link.toClientFrame(Opcode::kText, false, head.substr(0, head.size() - 1) + ",\"pad\":\"")) {
		     return Verdict::kDrop;
	     }
	     const std::string piece = text(65536, 'x');
	     while (context.sent < kEndlessBytes && link.toClientFrame(Opcode::kContinuation, false, piece)) {
		     context.sent += static_cast<int64_t>(piece.size());
	     }
	     return Verdict::kDrop;
     },
     Outcome::kLoginFailed, Interruptions::kNone},
    {"JoinAnsweredWithoutPlugindata", Stage::kJoin,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     json event = pluginEvent(request, {});
	     event.erase("plugindata");
	     return ackThen(link, request, event.dump());
     },
     Outcome::kJoinFailed, Interruptions::kNone},
    {"ErrorCodeZeroWithAnErrorText", Stage::kJoin,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     return ackThen(
		 link, request,
		 pluginEvent(request, {{"videoroom", "event"}, {"error_code", 0}, {"error", "zero is no success"}})
		     .dump());
     },
     Outcome::kJoinFailed, Interruptions::kNone},
    {"JoinErrorCodeBeyondAnyInteger", Stage::kJoin,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     return ackThen(
		 link, request,
		 pluginEvent(request, {{"videoroom", "event"}, {"error_code", 1e300}, {"error", "huge"}}).dump());
     },
     Outcome::kJoinFailed, Interruptions::kNone},
    {"ErrorTextOfControls", Stage::kJoin,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     return ackThen(
		 link, request,
		 pluginEvent(request, {{"videoroom", "event"}, {"error_code", 426}, {"error", hostileText(65536)}})
		     .dump());
     },
     Outcome::kJoinFailed, Interruptions::kNone, kForgedLine},
    {"ErrorTextOfControlsAndMegabytes", Stage::kJoin,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     return ackThen(
		 link, request,
		 pluginEvent(request, {{"videoroom", "event"}, {"error_code", 426}, {"error", hostileText()}}).dump());
     },
     Outcome::kJoinFailed, Interruptions::kNone},
    {"JoinedRoomAndPublishersOfControls", Stage::kJoined,
     [](CaseContext &, Link &link, const json &message, const std::string &) {
	     json joined = message;
	     json &data = joined["plugindata"]["data"];
	     data["room"] = hostileText(16384);
	     data["description"] = hostileText(16384);
	     data["publishers"] = json::array(
		 {{{"id", hostileText(16384)}, {"display", hostileText(16384)}}, 5, json::array(), {{"id", 1e300}}});
	     link.toClient(joined.dump());
	     return Verdict::kDrop;
     },
     Outcome::kPublishing, Interruptions::kNone},
    {"JoinedRoomOfMegabytes", Stage::kJoined,
     [](CaseContext &, Link &link, const json &message, const std::string &) {
	     json joined = message;
	     joined["plugindata"]["data"]["room"] = hostileText();
	     link.toClient(joined.dump());
	     return Verdict::kDrop;
     },
     Outcome::kJoinFailed, Interruptions::kNone},
    {"AnswerSdpOfWrongType", Stage::kAnswer,
     [](CaseContext &, Link &link, const json &message, const std::string &) {
	     json answer = message;
	     answer["jsep"]["sdp"] = 5;
	     link.toClient(answer.dump());
	     return Verdict::kDrop;
     },
     Outcome::kJoinFailed, Interruptions::kNone},
    {"AnswerWithoutJsep", Stage::kAnswer,
     [](CaseContext &, Link &link, const json &message, const std::string &) {
	     json answer = message;
	     answer.erase("jsep");
	     link.toClient(answer.dump());
	     return Verdict::kDrop;
     },
     Outcome::kJoinFailed, Interruptions::kNone},
    {"TrickleOfWrongTypes", Stage::kAnswer,
     [](CaseContext &, Link &link, const json &message, const std::string &text) {
	     link.toClient(text);
	     const json candidates[] = {
		 "candidate:1 1 udp 1 127.0.0.2 9 typ host",
		 json::array({1, 2}),
		 {{"sdpMLineIndex", "0"}, {"candidate", "candidate:1 1 udp 1 127.0.0.2 9 typ host"}},
		 {{"sdpMLineIndex", -1}, {"candidate", "candidate:1 1 udp 1 127.0.0.2 9 typ host"}},
		 {{"sdpMLineIndex", 1e300}, {"candidate", "candidate:1 1 udp 1 127.0.0.2 9 typ host"}},
		 {{"sdpMLineIndex", 4000000000u}, {"sdpMid", 7}, {"candidate", "candidate:x"}},
		 {{"sdpMLineIndex", 0}, {"candidate", 5}},
		 {{"sdpMLineIndex", 0}, {"candidate", hostileText(4096)}},
		 {{"completed", "yes"}},
		 nullptr,
	     };
	     for (const json &candidate : candidates) {
		     link.toClient(pushed(message, {{"janus", "trickle"}, {"candidate", candidate}}));
	     }
	     link.toClient(json{{"janus", "trickle"}, {"sender", "me"}, {"candidate", {{"completed", true}}}}.dump());
	     return Verdict::kDrop;
     },
     Outcome::kPublishing, Interruptions::kNone},
    {"ReceivingOfWrongType", Stage::kLive,
     [](CaseContext &, Link &link, const json &message, const std::string &text) {
	     link.toClient(text);
	     link.toClient(pushed(message, {{"janus", "media"}, {"type", "video"}, {"receiving", "yes"}}));
	     link.toClient(pushed(message, {{"janus", "media"}, {"type", 5}, {"receiving", false}}));
	     link.toClient(pushed(message, {{"janus", "media"}, {"type", "audio"}, {"receiving", json::array()}}));
	     link.toClient(pushed(message, {{"janus", "hangup"}, {"reason", 5}}));
	     link.toClient(json{{"janus", "hangup"}, {"sender", "x"}, {"reason", "wrong sender"}}.dump());
	     link.toClient(pushed(message, {{"janus", "slowlink"}, {"uplink", "yes"}, {"lost", "many"}}));
	     return Verdict::kDrop;
     },
     Outcome::kPublishing, Interruptions::kNone},
    {"VideoMissingThenBack", Stage::kLive,
     [](CaseContext &, Link &link, const json &message, const std::string &text) {
	     link.toClient(text);
	     link.toClient(pushed(message, {{"janus", "media"}, {"type", "video"}, {"receiving", false}}));
	     link.toClient(pushed(message, {{"janus", "media"}, {"type", "video"}, {"receiving", true}}));
	     return Verdict::kDrop;
     },
     Outcome::kPublishing, Interruptions::kOneRestored},
    {"SessionTimedOutWhilePublishing", Stage::kLive,
     [](CaseContext &, Link &link, const json &message, const std::string &text) {
	     link.toClient(text);
	     link.toClient(json{{"janus", "timeout"}, {"session_id", numberOr(message, "session_id")}}.dump());
	     return Verdict::kDrop;
     },
     Outcome::kPublishing, Interruptions::kOneNeverRestored},
    {"TwentyThousandHangupsAndWebrtcups", Stage::kLive,
     [](CaseContext &context, Link &link, const json &message, const std::string &text) {
	     link.toClient(text);
	     const std::string hangup =
		 pushed(message, {{"janus", "hangup"}, {"reason", std::string("gone\n") + kForgedLine + " hangup"}});
	     // Within what the connection takes from a server (4 MiB or 10,000 messages per 4 s),
	     // so that the rooms hear every one.
	     flood(context, link, 40000, 2000, [&](int i) { return i % 2 == 0 ? hangup : text; });
	     return Verdict::kDrop;
     },
     Outcome::kPublishing, Interruptions::kAny, kForgedLine},
    {"AMillionEvents", Stage::kLive,
     [](CaseContext &context, Link &link, const json &message, const std::string &text) {
	     link.toClient(text);
	     const std::string kinds[] = {
		 pushed(message, {{"janus", "slowlink"}, {"uplink", true}, {"media", "video"}, {"lost", 3}}),
		 pushed(message, {{"janus", "media"}, {"type", "video"}, {"receiving", true}}),
		 pushed(message,
			{{"janus", "event"},
			 {"plugindata", {{"plugin", "janus.plugin.videoroom"}, {"data", {{"videoroom", "talking"}}}}}}),
		 pushed(message, {{"janus", "webrtcup"}}),
	     };
	     flood(context, link, 1000000, 0, [&](int i) { return kinds[i % 4]; });
	     return Verdict::kDrop;
     },
     Outcome::kPublishing, Interruptions::kAny},
    {"LeaveAnsweredWithWrongTypes", Stage::kLeave,
     [](CaseContext &, Link &link, const json &request, const std::string &) {
	     return ackThen(link, request,
			    pluginEvent(request, {{"videoroom", json::array({"left"})},
						  {"unpublished", json::object()},
						  {"leaving", {{"id", json::array()}}},
						  {"error_code", "433"}})
				.dump());
     },
     Outcome::kPublishing, Interruptions::kNone},
    {"LeaveNeverAnswered", Stage::kLeave,
     [](CaseContext &, Link &, const json &, const std::string &) { return Verdict::kDrop; }, Outcome::kPublishing,
     Interruptions::kNone},
};

// Does `message` reach the case's stage? Client messages are the library's requests, the
// others Janus's.
bool reaches(Stage stage, bool fromClient, const json &message)
{
	if (!message.is_object()) {
		return false;
	}
	const std::string janus = message.value("janus", "");
	switch (stage) {
	case Stage::kSession:
		return fromClient && janus == "create";
	case Stage::kJoin:
		return fromClient && janus == "message" && message.contains("body") && message["body"].is_object() &&
		       message["body"].value("request", "") == "join";
	case Stage::kJoined: {
		if (fromClient || janus != "event") {
			return false;
		}
		const auto plugindata = message.find("plugindata");
		if (plugindata == message.end() || !plugindata->is_object()) {
			return false;
		}
		const auto data = plugindata->find("data");
		return data != plugindata->end() && data->is_object() && data->value("videoroom", "") == "joined";
	}
	case Stage::kAnswer:
		return !fromClient && janus == "event" && message.contains("jsep");
	case Stage::kLive:
		return !fromClient && janus == "webrtcup";
	case Stage::kLeave:
		return fromClient && janus == "message" && message.contains("body") && message["body"].is_object() &&
		       (message["body"].value("request", "") == "unpublish" ||
			message["body"].value("request", "") == "leave");
	case Stage::kHandshake:
		return false;
	}
	return false;
}

using Detail = int (*)(const void *, QxrtcFailureDetail *);

// Waits until the join succeeded or failed (or kWaitBound passed).
void waitForTheJoinsEnd(Heard &heard)
{
	const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
	while (heard.count("join-success") + heard.count("join-failed") == 0 &&
	       std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

class HostileJanusTest : public JanusClientTest, public ::testing::WithParamInterface<HostileCase> {
protected:
	void SetUp() override
	{
		JanusClientTest::SetUp();
		context.elsewherePort = elsewhere.port();
		const HostileCase &hostile = GetParam();
		Script script;
		const auto act = [this, &hostile](bool fromClient) {
			return [this, &hostile, fromClient](Link &link, const json &message, const std::string &text) {
				if (!reaches(hostile.stage, fromClient, message) || fired.exchange(true)) {
					return Verdict::kForward;
				}
				const Verdict verdict = hostile.act(context, link, message, text);
				context.acted.store(true);
				return verdict;
			};
		};
		if (hostile.stage == Stage::kHandshake) {
			script.onHandshake = [this, &hostile](Link &link, const std::string &request) {
				hostile.act(context, link, json(), request);
				context.acted.store(true);
				return true;
			};
		}
		script.onFromClient = act(true);
		script.onFromJanus = act(false);
		server = std::make_unique<ScriptedJanus>(std::move(script));
		ASSERT_GT(server->port(), 0);
		ASSERT_GT(elsewhere.port(), 0);
		config = clientConfig(&clientObserver, logPath, static_cast<int16_t>(server->port()));
		ASSERT_EQ(client->initialize(&config), 0);
		residentBefore = residentBytes();
	}

	void TearDown() override
	{
		JanusClientTest::TearDown();
		server.reset();
	}

	// Waits until the case's action has returned (a flood takes a while); false if the run
	// never reached the case's point.
	bool acted()
	{
		for (int i = 0; i < 3000 && !context.acted.load(); ++i) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return context.acted.load();
	}

	// The library's word on why `object` failed, checked to be short and printable.
	void expectCleanDetail(const void *object)
	{
		const auto detail = reinterpret_cast<Detail>(::dlsym(RTLD_DEFAULT, "qxrtc_failure_detail"));
		ASSERT_NE(detail, nullptr) << "the library exports no failure detail";
		QxrtcFailureDetail failure{};
		failure.structSize = sizeof(failure);
		ASSERT_EQ(detail(object, &failure), 0);
		const std::string why(failure.text, strnlen(failure.text, sizeof(failure.text)));
		ASSERT_LT(why.size(), sizeof(failure.text));
		EXPECT_FALSE(why.empty());
		EXPECT_TRUE(std::none_of(why.begin(), why.end(), [](char c) {
			return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
		})) << why;
	}

	// The log has every line short and on its own, and not many of them.
	void expectCleanLog()
	{
		const std::string log = logText();
		EXPECT_FALSE(log.empty());
		size_t lines = 0;
		size_t longest = 0;
		size_t start = 0;
		while (start < log.size()) {
			size_t end = log.find('\n', start);
			end = end == std::string::npos ? log.size() : end;
			const std::string_view line(log.data() + start, end - start);
			++lines;
			longest = std::max(longest, line.size());
			EXPECT_NE(line.rfind(kForgedLine, 0), 0u) << "a forged line: " << line.substr(0, 200);
			start = end + 1;
		}
		EXPECT_LE(lines, kLogLinesBound);
		if (const char *logged = GetParam().logged) {
			EXPECT_NE(log.find(logged), std::string::npos) << "the server's text is not in the log";
		}
		EXPECT_LE(longest, kLogLineBytesBound);
		EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](char c) {
			return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
		})) << "a control character in the log";
	}

	void expectBoundedMemory()
	{
		const int64_t growth = residentBytes() - residentBefore;
		std::printf("sent %lld bytes at the client; its resident memory grew by %lld KiB\n",
			    static_cast<long long>(context.sent.load()), static_cast<long long>(growth >> 10));
		EXPECT_LT(growth, kResidentGrowthBound) << "resident memory grew by " << (growth >> 20) << " MiB";
	}

	// Logs in, joins and publishes; the join ends as the case says, once the case has acted,
	// and the leave is answered after whatever the case sent.
	void publishAndLeave(const HostileCase &hostile)
	{
		ASSERT_TRUE(login()) << logText().substr(0, 4000);
		qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
		ASSERT_TRUE(room);
		RoomObserver roomObserver;
		room->setObserver(&roomObserver);
		qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
		{
			MediaPusher pusher(stream);
			room->join({}, {});
			room->startPublishing();
			waitForTheJoinsEnd(roomObserver.heard);
			switch (hostile.outcome) {
			case Outcome::kJoinFailed:
				EXPECT_EQ(roomObserver.heard.count("join-failed"), 1) << logText().substr(0, 4000);
				EXPECT_EQ(roomObserver.heard.count("join-success"), 0);
				expectCleanDetail(room.get());
				break;
			case Outcome::kPublishing:
				EXPECT_EQ(roomObserver.heard.count("join-success"), 1) << logText().substr(0, 4000);
				EXPECT_EQ(roomObserver.heard.count("join-failed"), 0);
				break;
			case Outcome::kLoginFailed:
				break;
			}
			if (hostile.stage != Stage::kLeave) {
				EXPECT_TRUE(acted());
			}
			// What the case's events are to tell comes before the leave ends the room's news.
			if (hostile.interruptions == Interruptions::kOneRestored) {
				EXPECT_TRUE(roomObserver.heard.waitFor("restored")) << logText().substr(0, 4000);
			} else if (hostile.interruptions == Interruptions::kOneNeverRestored) {
				EXPECT_TRUE(roomObserver.heard.waitFor("interrupted")) << logText().substr(0, 4000);
			}
			// What was sent is taken in before the leave, which comes after it.
			room->leave(true);
			EXPECT_TRUE(roomObserver.heard.waitFor("leave-success", 1, std::chrono::seconds(90)));
			EXPECT_TRUE(acted());
		}
		switch (hostile.interruptions) {
		case Interruptions::kNone:
			EXPECT_EQ(roomObserver.heard.count("interrupted"), 0);
			break;
		case Interruptions::kAny:
			break;
		case Interruptions::kOneRestored:
			EXPECT_EQ(roomObserver.heard.count("interrupted"), 1);
			EXPECT_EQ(roomObserver.heard.count("restored"), 1);
			break;
		case Interruptions::kOneNeverRestored:
			EXPECT_EQ(roomObserver.heard.count("interrupted"), 1);
			EXPECT_EQ(roomObserver.heard.count("restored"), 0);
			break;
		}
		// Janus itself no longer has the publisher, whatever the case did to the leave.
		JanusProbe probe;
		ASSERT_TRUE(probe.open());
		EXPECT_EQ(probe.publishers(room->roomId()), 0);
		room->setObserver(nullptr);
	}

	ScriptedJanus elsewhere{Script{}, "127.0.0.3", false};
	CaseContext context;
	std::atomic<bool> fired{false};
	std::unique_ptr<ScriptedJanus> server;
	int64_t residentBefore = 0;
};

TEST_P(HostileJanusTest, EndsInAStatusWithinBoundsAndCleanText)
{
	const HostileCase &hostile = GetParam();
	if (hostile.outcome == Outcome::kLoginFailed) {
		client->login("user-" + roomName(), "secret-token-1234");
		ASSERT_TRUE(clientObserver.heard.waitFor("login-failed")) << logText().substr(0, 4000);
		EXPECT_EQ(clientObserver.heard.count("login-success"), 0);
		EXPECT_TRUE(acted());
		expectCleanDetail(client);
		// The library hung up on what it could not take.
		EXPECT_TRUE(server->waitClientsGone(std::chrono::seconds(10)));
	} else {
		publishAndLeave(hostile);
	}
	EXPECT_EQ(elsewhere.connections(), 0) << "a redirect was followed";
	EXPECT_LT(context.sent.load(), kEndlessBytes) << "the client took a message without end";
	expectBoundedMemory();
	expectCleanLog();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileJanusTest, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<HostileCase> &hostile) { return hostile.param.name; });

} // namespace
} // namespace qxtest
