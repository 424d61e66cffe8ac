// The Janus connection's reading of what Janus sends, without a socket: answers and events of
// every kind, well-formed and hostile (a field of another type, a huge or zero error code,
// deep JSON, texts to clean), and the probe that notices a silent Janus.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "connection_input.h"
#include "connection_support.h"

namespace {

using qxrtc_janus::ConnectionInput;
using qxrtc_janus::JanusConnection;
using qxrtc_janus::Reply;
using namespace std::chrono_literals;

// Feeds a JanusConnection text as if Janus had sent it, and checks the replies, events and state
// that come out. ConnectionInput opens the connection with a function that stores outgoing
// messages in `sent`; a test takes the transaction from there, puts it into its answer, hands that
// to receive and runs the context until the callback has fired. Events land as lines in `log`. The
// two tables hold one message a row with its expected outcome, and the silence tests shorten the
// probe's timings. The deadline here is how long a row waits when its answer is dropped and the
// request must time out.
constexpr std::chrono::milliseconds kShortDeadline{150};

// GoogleTest builds a new fixture for each test and each table row, so no transaction, session or
// log line carries over from one to the next.
class ConnectionMessagesTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		connection = std::make_unique<JanusConnection>(context.get(), log.events());
		// parse throws on text that is not JSON, so what the connection sends is checked for that
		// on its way into the queue.
		ConnectionInput::open(*connection,
				      [this](const std::string &text) { sent.push_back(nlohmann::json::parse(text)); });
	}

	// The transaction of the last message sent.
	std::string lastTransaction() const { return sent.back().at("transaction").get<std::string>(); }

	// `answer` with its "%T" replaced by `transaction`.
	static std::string withTransaction(std::string answer, const std::string &transaction)
	{
		// Replaces the first "%T" alone. An answer without one goes through unchanged, as the row
		// whose transaction is the number 5 needs.
		const std::size_t at = answer.find("%T");
		if (at != std::string::npos) {
			answer.replace(at, 2, transaction);
		}
		return answer;
	}

	// Sends a plugin message and feeds `answer` to it; returns the reply.
	Reply answerMessage(const std::string &answer)
	{
		// The callback writes to this local through a reference, so the method waits for the reply
		// below before it returns.
		std::optional<Reply> reply;
		connection->sendMessage(
		    7, {{"request", "join"}}, std::nullopt, [&](const Reply &r) { reply = r; }, kShortDeadline);
		// lastTransaction is read after sendMessage has returned, which relies on the message
		// being in `sent` by then.
		ConnectionInput::receive(*connection, withTransaction(answer, lastTransaction()));
		// Ends with the answer's own reply, or after 150 ms with the timeout's when the answer was
		// dropped. If neither comes, the failure is recorded and a default Reply returned, so the
		// empty optional is not read.
		EXPECT_TRUE(context.runUntil([&] { return reply.has_value(); }));
		return reply.value_or(Reply());
	}

	// Members are destroyed in reverse order: the connection goes first, while the context it runs
	// on, the log it reports to and the queue its sending function fills still exist.
	qxtest::TestContext context;
	qxtest::EventLog log;
	std::deque<nlohmann::json> sent;
	std::unique_ptr<JanusConnection> connection;
};

struct AnswerCase {
	// Becomes the end of the test's name, so it must be unique in its table and made of letters,
	// digits and underscores.
	const char *name;
	// May hold "%T", which withTransaction replaces by the request's transaction.
	std::string answer;
	// 0 for an answer taken as a success, the sender's own code where it is usable, otherwise one
	// of the connection's kError codes.
	int errorCode;
	const char *errorText = ""; // part of the text
};

class HostileAnswerTest : public ConnectionMessagesTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HostileAnswerTest, EndsInAReplyWhoseCodeSaysWhatCame)
{
	const AnswerCase &c = GetParam();
	const Reply reply = answerMessage(c.answer);
	EXPECT_EQ(reply.errorCode, c.errorCode) << reply.errorText;
	EXPECT_NE(reply.errorText.find(c.errorText), std::string::npos) << reply.errorText;
	// These two checks hold whichever row runs: even a reason of 10000 letters ends within 256
	// bytes, and no line break or escape character gets into the text.
	EXPECT_LE(reply.errorText.size(), 256u);
	EXPECT_EQ(reply.errorText.find_first_of("\r\n\x1b"), std::string::npos);
	// ok() has to agree with the code, so a caller may test either one.
	if (reply.errorCode != 0) {
		EXPECT_FALSE(reply.ok());
	}
}

// Left open after the plugin's name: a row adds "data" and the closing braces. `"data":{}}}`
// closes data, plugindata and the message, while `"data":{}},"jsep":{...}}` closes plugindata
// early, so that jsep stands beside it.
const std::string kEvent =
    R"({"janus":"event","sender":7,"transaction":"%T","plugindata":{"plugin":"janus.plugin.videoroom",)";

// An error code is kept if it is a positive int: 426 and 433 come through, while 0, -426,
// 2147483648 (one past INT_MAX), 1e300 and the text "426" become kErrorProtocol. Otherwise an
// error with code 0 would read as a success. A usable text is kept even then, such as "boom". A
// newline becomes a space, as in "line next", and 10000 letters are cut to end in "...". The deep
// row is well-formed JSON, 100000 arrays inside one another, yet it is dropped like text that is
// not JSON.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswerTest,
    ::testing::Values(
	AnswerCase{"joined", kEvent + R"("data":{"videoroom":"joined","id":1}}})", 0},
	AnswerCase{"plugin_error", kEvent + R"("data":{"error_code":426,"error":"No such room"}}})", 426,
		   "No such room"},
	AnswerCase{"plugin_error_code_zero", kEvent + R"("data":{"error_code":0,"error":"boom"}}})",
		   qxrtc_janus::kErrorProtocol, "boom"},
	AnswerCase{"plugin_error_code_huge", kEvent + R"("data":{"error_code":1e300,"error":"boom"}}})",
		   qxrtc_janus::kErrorProtocol},
	AnswerCase{"plugin_error_code_past_int", kEvent + R"("data":{"error_code":2147483648,"error":"x"}}})",
		   qxrtc_janus::kErrorProtocol},
	AnswerCase{"plugin_error_code_negative", kEvent + R"("data":{"error_code":-426,"error":"x"}}})",
		   qxrtc_janus::kErrorProtocol},
	AnswerCase{"plugin_error_code_text", kEvent + R"("data":{"error_code":"426","error":"x"}}})",
		   qxrtc_janus::kErrorProtocol},
	AnswerCase{"plugin_error_without_code", kEvent + R"("data":{"error":"boom"}}})", qxrtc_janus::kErrorProtocol,
		   "boom"},
	AnswerCase{"plugin_error_text_of_another_type", kEvent + R"("data":{"error_code":433,"error":5}}})", 433},
	AnswerCase{"plugindata_not_an_object", R"({"janus":"event","sender":7,"transaction":"%T","plugindata":"x"})",
		   qxrtc_janus::kErrorProtocol},
	AnswerCase{"plugin_data_an_array", kEvent + R"("data":[]}})", qxrtc_janus::kErrorProtocol},
	AnswerCase{"jsep_sdp_a_number", kEvent + R"("data":{"videoroom":"event"}},"jsep":{"type":"answer","sdp":5}})",
		   qxrtc_janus::kErrorProtocol},
	AnswerCase{"jsep_of_another_type", kEvent + R"("data":{}},"jsep":{"type":"pranswer","sdp":"v=0"}})",
		   qxrtc_janus::kErrorProtocol},
	AnswerCase{"jsep_not_an_object", kEvent + R"("data":{}},"jsep":"v=0"})", qxrtc_janus::kErrorProtocol},
	AnswerCase{"janus_error_a_text", R"({"janus":"error","transaction":"%T","error":"boom"})",
		   qxrtc_janus::kErrorProtocol},
	AnswerCase{"janus_error_code_huge",
		   R"({"janus":"error","transaction":"%T","error":{"code":1e300,"reason":"r"}})",
		   qxrtc_janus::kErrorProtocol, "r"},
	AnswerCase{"janus_error_code_zero", R"({"janus":"error","transaction":"%T","error":{"code":0,"reason":"r"}})",
		   qxrtc_janus::kErrorProtocol},
	AnswerCase{"janus_error_cleaned",
		   R"({"janus":"error","transaction":"%T","error":{"code":458,"reason":"line\nnext\u001b[2J"}})", 458,
		   "line next"},
	AnswerCase{"janus_error_long",
		   R"({"janus":"error","transaction":"%T","error":{"code":490,"reason":")" + std::string(10000, 'r') +
		       "\"}}",
		   490, "rrr..."},
	// What cannot be matched to the request is dropped: the request times out.
	AnswerCase{"ack_is_not_the_answer", R"({"janus":"ack","transaction":"%T"})", qxrtc_janus::kErrorTimeout},
	AnswerCase{"transaction_a_number", R"({"janus":"success","transaction":5})", qxrtc_janus::kErrorTimeout},
	AnswerCase{"kind_a_number", R"({"janus":5,"transaction":"%T"})", qxrtc_janus::kErrorTimeout},
	AnswerCase{"not_an_object", R"(["janus","success","%T"])", qxrtc_janus::kErrorTimeout},
	AnswerCase{"not_json", R"({"janus":"success","transaction":"%T")", qxrtc_janus::kErrorTimeout},
	AnswerCase{"deep",
		   R"({"janus":"success","transaction":"%T","x":)" + std::string(100000, '[') +
		       std::string(100000, ']') + "}",
		   qxrtc_janus::kErrorTimeout}),
    [](const ::testing::TestParamInfo<AnswerCase> &row) { return std::string(row.param.name); });

TEST_F(ConnectionMessagesTest, AnAnswerWithoutPluginDataHasAnEmptyObjectForData)
{
	const Reply reply = answerMessage(R"({"janus":"success","sender":7,"transaction":"%T"})");
	ASSERT_TRUE(reply.ok()) << reply.errorText;
	// A null value would not be equal to an empty object, so this also fixes the type that a
	// callback finds in data.
	EXPECT_EQ(reply.data, nlohmann::json::object());
}

TEST_F(ConnectionMessagesTest, AJsepIsReducedToItsTypeAndSdp)
{
	const Reply reply =
	    answerMessage(kEvent + R"("data":{"videoroom":"event"}},"jsep":{"type":"answer","sdp":"v=0","x":1}})");
	ASSERT_TRUE(reply.ok()) << reply.errorText;
	ASSERT_TRUE(reply.jsep);
	// Compares the whole object, so the answer's third key, "x", would fail the test if it came
	// through.
	EXPECT_EQ(*reply.jsep, nlohmann::json({{"type", "answer"}, {"sdp", "v=0"}}));
	EXPECT_EQ(reply.data.at("videoroom"), "event");
}

// One connection goes through the rows in turn. The first leaves it with session 5, so the second
// also shows that a failed creation ends with session id 0 and not with the earlier 5.
TEST_F(ConnectionMessagesTest, SessionAndHandleIdsMustBePositiveIntegers)
{
	// `data` is pasted into the answers as raw JSON: "5" in quotes is a text, 5.5 a float, and the
	// last row is no object at all.
	const struct {
		const char *data;
		bool ok;
	} cases[] = {{R"({"id":5})", true},   {R"({"id":"5"})", false}, {R"({"id":0})", false},
		     {R"({"id":-5})", false}, {R"({"id":5.5})", false}, {R"(5)", false}};
	for (const auto &c : cases) {
		std::optional<Reply> created;
		connection->createSession([&](const Reply &reply) { created = reply; });
		ConnectionInput::receive(*connection, R"({"janus":"success","transaction":")" + lastTransaction() +
							  R"(","data":)" + c.data + "}");
		ASSERT_TRUE(context.runUntil([&] { return created.has_value(); }));
		EXPECT_EQ(created->ok(), c.ok) << c.data;
		EXPECT_EQ(connection->sessionId(), c.ok ? 5u : 0u) << c.data;

		std::optional<qxrtc_janus::HandleId> handle;
		// An error is recorded as handle 0, so one value shows both the outcome and the id.
		connection->attach("janus.plugin.videoroom", "",
				   [&](const Reply &reply, qxrtc_janus::HandleId id) { handle = reply.ok() ? id : 0; });
		// lastTransaction now gives the attach request's transaction, because that message is the
		// newest in `sent`.
		ConnectionInput::receive(*connection, R"({"janus":"success","transaction":")" + lastTransaction() +
							  R"(","data":)" + c.data + "}");
		ASSERT_TRUE(context.runUntil([&] { return handle.has_value(); }));
		EXPECT_EQ(*handle, c.ok ? 5u : 0u) << c.data;
	}
}

struct EventCase {
	const char *name;
	std::string message;
	const char *line; // what the log shows, or null when the event is dropped
};

class HostileEventTest : public ConnectionMessagesTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(HostileEventTest, DeliversWellFormedEventsAndDropsTheRest)
{
	const EventCase &c = GetParam();
	// The checks follow with no run of the context in between, so an event's callback has to be
	// called within receive itself.
	ConnectionInput::receive(*connection, c.message);
	if (c.line) {
		// ASSERT ends the test here when the log is empty, before lines[0] is read.
		ASSERT_EQ(log.lines.size(), 1u);
		EXPECT_EQ(log.lines[0], c.line);
	} else {
		// The streamed lines[0] is evaluated just when the check fails, and then the log has a
		// line to show.
		EXPECT_TRUE(log.lines.empty()) << log.lines[0];
	}
}

// A field of the wrong type or range drops the whole event; no default takes its place. The index
// 4294967296 is 2^32, which cut to 32 bits would pass for 0. A missing sdpMid is allowed and
// leaves two spaces in "trickle 7 0  candidate:x", while a numeric one drops the event. A line
// break drops a candidate, but in a hangup's reason it becomes a space. The plugin event's keys
// come out as "unpublished", "videoroom" because nlohmann::json keeps object keys sorted.
INSTANTIATE_TEST_SUITE_P(
    Events, HostileEventTest,
    ::testing::Values(
	EventCase{
	    "trickle",
	    R"({"janus":"trickle","sender":7,"candidate":{"sdpMLineIndex":1,"sdpMid":"1","candidate":"candidate:1 1 udp 1 127.0.0.2 5000 typ host"}})",
	    "trickle 7 1 1 candidate:1 1 udp 1 127.0.0.2 5000 typ host"},
	EventCase{"trickle_without_mid",
		  R"({"janus":"trickle","sender":7,"candidate":{"sdpMLineIndex":0,"candidate":"candidate:x"}})",
		  "trickle 7 0  candidate:x"},
	EventCase{"trickle_completed", R"({"janus":"trickle","sender":7,"candidate":{"completed":true}})",
		  "trickle 7 completed"},
	EventCase{"trickle_completed_false", R"({"janus":"trickle","sender":7,"candidate":{"completed":false}})",
		  nullptr},
	EventCase{"trickle_index_a_text",
		  R"({"janus":"trickle","sender":7,"candidate":{"sdpMLineIndex":"0","candidate":"candidate:x"}})",
		  nullptr},
	EventCase{
	    "trickle_index_huge",
	    R"({"janus":"trickle","sender":7,"candidate":{"sdpMLineIndex":4294967296,"candidate":"candidate:x"}})",
	    nullptr},
	EventCase{"trickle_line_not_a_candidate",
		  R"({"janus":"trickle","sender":7,"candidate":{"sdpMLineIndex":0,"candidate":"a=x"}})", nullptr},
	EventCase{"trickle_line_with_a_newline",
		  R"({"janus":"trickle","sender":7,"candidate":{"sdpMLineIndex":0,"candidate":"candidate:x\r\na=y"}})",
		  nullptr},
	EventCase{
	    "trickle_mid_a_number",
	    R"({"janus":"trickle","sender":7,"candidate":{"sdpMLineIndex":0,"sdpMid":0,"candidate":"candidate:x"}})",
	    nullptr},
	EventCase{"trickle_candidate_a_text", R"({"janus":"trickle","sender":7,"candidate":"candidate:x"})", nullptr},
	EventCase{"slowlink", R"({"janus":"slowlink","sender":7,"mid":"1","media":"video","uplink":true,"lost":12})",
		  "slowlink 7 up video 12"},
	EventCase{"slowlink_down", R"({"janus":"slowlink","sender":7,"media":"audio","uplink":false,"lost":0})",
		  "slowlink 7 down audio 0"},
	EventCase{"slowlink_uplink_a_text",
		  R"({"janus":"slowlink","sender":7,"media":"video","uplink":"yes","lost":1})", nullptr},
	EventCase{"slowlink_media_other", R"({"janus":"slowlink","sender":7,"media":"data","uplink":true,"lost":1})",
		  nullptr},
	EventCase{"slowlink_lost_negative",
		  R"({"janus":"slowlink","sender":7,"media":"video","uplink":true,"lost":-1})", nullptr},
	EventCase{"slowlink_lost_a_float",
		  R"({"janus":"slowlink","sender":7,"media":"video","uplink":true,"lost":1.5})", nullptr},
	EventCase{"media", R"({"janus":"media","sender":7,"type":"video","mid":"1","receiving":true})",
		  "media 7 video 1 true"},
	EventCase{"media_receiving_a_text", R"({"janus":"media","sender":7,"type":"video","receiving":"yes"})",
		  nullptr},
	EventCase{"media_type_a_number", R"({"janus":"media","sender":7,"type":1,"receiving":true})", nullptr},
	EventCase{"webrtcup", R"({"janus":"webrtcup","sender":7})", "up 7"},
	EventCase{"webrtcup_sender_a_text", R"({"janus":"webrtcup","sender":"7"})", nullptr},
	EventCase{"webrtcup_sender_negative", R"({"janus":"webrtcup","sender":-7})", nullptr},
	EventCase{"webrtcup_without_sender", R"({"janus":"webrtcup"})", nullptr},
	EventCase{"hangup", R"({"janus":"hangup","sender":7,"reason":"DTLS\nalert"})", "hangup 7 DTLS alert"},
	EventCase{"hangup_reason_an_object", R"({"janus":"hangup","sender":7,"reason":{}})", nullptr},
	EventCase{"detached", R"({"janus":"detached","sender":7})", "detached 7"},
	EventCase{"plugin_event",
		  R"({"janus":"event","sender":7,"plugindata":{"data":{"videoroom":"event","unpublished":3}}})",
		  R"(event 7 {"unpublished":3,"videoroom":"event"})"},
	EventCase{"plugin_event_without_plugindata", R"({"janus":"event","sender":7})", nullptr},
	EventCase{"plugin_event_data_a_text", R"({"janus":"event","sender":7,"plugindata":{"data":"x"}})", nullptr},
	EventCase{"plugin_event_jsep_sdp_a_number",
		  R"({"janus":"event","sender":7,"plugindata":{"data":{}},"jsep":{"type":"offer","sdp":5}})", nullptr},
	EventCase{"timeout_of_another_session", R"({"janus":"timeout","session_id":99})", nullptr},
	EventCase{"unknown_kind", R"({"janus":"surprise","sender":7})", nullptr},
	EventCase{"deep", R"({"janus":"webrtcup","sender":7,"x":)" + std::string(300000, '[') + "}", nullptr}),
    [](const ::testing::TestParamInfo<EventCase> &row) { return std::string(row.param.name); });

TEST_F(ConnectionMessagesTest, AnExceptionFromACallbackStaysInsideTheLoop)
{
	// Nobody answers this request, so its 20 ms deadline calls the callback from the context's
	// loop, and the callback throws there.
	connection->sendMessage(
	    7, {{"request", "join"}}, std::nullopt, [](const Reply &) { throw std::runtime_error("user code"); },
	    std::chrono::milliseconds(20));
	// 100 ms are well past the deadline, so the throw happens in here, and the test goes on only
	// if the exception is caught on the way.
	context.runFor(100ms);
	std::optional<Reply> reply;
	connection->sendMessage(
	    7, {{"request", "join"}}, std::nullopt, [&](const Reply &r) { reply = r; }, kShortDeadline);
	// A second request on the same connection must still be answered, which shows that both the
	// loop and the connection survived the throw.
	ConnectionInput::receive(*connection, withTransaction(kEvent + R"("data":{}}})", lastTransaction()));
	ASSERT_TRUE(context.runUntil([&] { return reply.has_value(); }));
	EXPECT_TRUE(reply->ok());
}

TEST_F(ConnectionMessagesTest, ARequestGivenNoDeadlineHasTheOneSetForAll)
{
	connection->setRequestDeadline(50ms);
	std::vector<std::string> timedOut;
	// Makes a callback that notes `name` on a timeout and on no other outcome, so a request that
	// ends differently is missing from the list. `name` is copied because the callback outlives
	// this call; `timedOut` is referred to and lives as long as the test's body.
	const auto record = [&](const char *name) {
		return [&timedOut, name](const Reply &reply) {
			if (reply.errorCode == qxrtc_janus::kErrorTimeout) {
				timedOut.push_back(name);
			}
		};
	};
	connection->createSession(record("create"));
	// attach's callback also takes a handle id, so a wrapper passes the reply on to a recording
	// callback.
	connection->attach("janus.plugin.videoroom", "",
			   [&](const Reply &reply, qxrtc_janus::HandleId) { record("attach")(reply); });
	connection->sendMessage(7, {{"request", "join"}}, std::nullopt, record("message"));
	connection->hangup(7, record("hangup"));
	connection->detach(7, record("detach"));
	connection->destroySession(record("destroy"));
	// Its own 30 s must win over the 50 ms set above; otherwise "own deadline" would turn up in
	// the list.
	connection->sendMessage(7, {{"request", "join"}}, std::nullopt, record("own deadline"), 30s);
	ASSERT_TRUE(context.runUntil([&] { return timedOut.size() >= 6; }, 5s));
	// Runs on past the sixth timeout, so that an unwanted seventh entry, such as a second reply to
	// one request, has time to appear.
	context.runFor(100ms);
	// Sorted, because the order in which equal deadlines run out is not part of the check.
	std::sort(timedOut.begin(), timedOut.end());
	EXPECT_EQ(timedOut, (std::vector<std::string>{"attach", "create", "destroy", "detach", "hangup", "message"}));
}

TEST_F(ConnectionMessagesTest, NothingOfAConnectionIsLeftOnTheContextOnceItIsGone)
{
	// If no timer ran at the start, finding none later would prove nothing.
	ASSERT_FALSE(context.hasNoTimers()) << "the probe's timer runs";
	connection->createSession([](const Reply &) {});
	connection->sendMessage(7, {{"request", "join"}}, std::nullopt, [](const Reply &) {});
	// Two requests are still waiting here with their deadlines running; their timers must go along
	// with the probe's.
	connection->close();
	EXPECT_TRUE(context.runUntil([&] { return context.hasNoTimers(); }, 1s));
	// The same connection is opened again after its close, and this time destroyed with a request
	// pending and no close beforehand.
	ConnectionInput::open(*connection, [](const std::string &) {});
	connection->hangup(7, [](const Reply &) {});
	connection.reset();
	EXPECT_TRUE(context.runUntil([&] { return context.hasNoTimers(); }, 1s));
	// Neither close nor the destructor may report an event when the owner itself ends the
	// connection.
	EXPECT_TRUE(log.lines.empty()) << log.lines[0];
}

// The probe with short timings: period, answer deadline, silence limit.
class ConnectionSilenceTest : public ConnectionMessagesTest {
protected:
	// Does not call the base SetUp, which would open the connection with the default timings. With
	// these, a missing answer is told after about 200 ms, one period and one deadline, and the
	// connection closes after 1.5 s of silence.
	void SetUp() override
	{
		connection = std::make_unique<JanusConnection>(context.get(), log.events());
		ConnectionInput::setProbeTimings(*connection, 100ms, 100ms, 1500ms);
		ConnectionInput::open(*connection,
				      [this](const std::string &text) { sent.push_back(nlohmann::json::parse(text)); });
	}

	// Answers every probe sent so far as Janus does.
	void answerProbes()
	{
		// Takes messages off the front, so a probe is answered once; other kinds are removed
		// without an answer. The ack names session 5, the id these tests give to theirs.
		while (!sent.empty()) {
			const nlohmann::json message = sent.front();
			sent.pop_front();
			const std::string kind = message.at("janus").get<std::string>();
			const std::string transaction = message.at("transaction").get<std::string>();
			if (kind == "ping") {
				ConnectionInput::receive(*connection,
							 R"({"janus":"pong","transaction":")" + transaction + "\"}");
			} else if (kind == "keepalive") {
				ConnectionInput::receive(*connection,
							 R"({"janus":"ack","session_id":5,"transaction":")" +
							     transaction + "\"}");
			}
		}
	}
};

TEST_F(ConnectionSilenceTest, AnAnsweredProbeIsNoSilence)
{
	// 100 turns of 10 ms make 1 s, about ten probe periods, and an answer comes roughly one turn
	// after its probe, well within the 100 ms deadline.
	for (int i = 0; i < 100; ++i) {
		context.runFor(10ms);
		answerProbes();
	}
	EXPECT_TRUE(log.lines.empty()) << log.lines[0];
}

TEST_F(ConnectionSilenceTest, SilenceIsToldThenItsEndThenTheConnectionClosesAtTheLimit)
{
	ASSERT_TRUE(context.runUntil([&] { return log.has("silent"); }, 2s));
	EXPECT_EQ(sent.front().at("janus"), "ping") << "no session: Janus's ping is the probe";
	// An event counts as a sign of life just as the probe's answer does: "heard" is told first,
	// then the event that ended the silence.
	ConnectionInput::receive(*connection, R"({"janus":"webrtcup","sender":7})");
	ASSERT_EQ(log.lines, (std::vector<std::string>{"silent", "heard", "up 7"}));
	EXPECT_TRUE(connection->connected());

	std::optional<Reply> pending;
	// The 30 s deadline lies far beyond the 1.5 s limit, so this reply has to come from the
	// closing of the connection.
	connection->sendMessage(
	    7, {{"request", "join"}}, std::nullopt,
	    [&](const Reply &r) {
		    pending = r;
		    log.lines.push_back("answered");
	    },
	    30s);
	ASSERT_TRUE(context.runUntil([&] { return log.has("closed"); }, 5s));
	// The three lines from before, then "silent", "answered" and "closed": a pending request gets
	// its reply before the closing is told.
	ASSERT_EQ(log.lines.size(), 6u);
	EXPECT_EQ(log.lines[3], "silent");
	EXPECT_EQ(log.lines[4], "answered");
	// The limit of 1500 ms is told in whole seconds, hence 1.
	EXPECT_EQ(log.lines[5], "closed Janus has been silent for 1 s");
	EXPECT_EQ(pending->errorCode, qxrtc_janus::kErrorDisconnected);
	EXPECT_FALSE(connection->connected());
}

TEST_F(ConnectionSilenceTest, TheKeepaliveIsTheProbeOfASessionAndItsLossIsTold)
{
	std::optional<Reply> created;
	connection->createSession([&](const Reply &reply) { created = reply; });
	ConnectionInput::receive(*connection,
				 R"({"janus":"success","transaction":")" + lastTransaction() + R"(","data":{"id":5}})");
	ASSERT_TRUE(context.runUntil([&] { return created.has_value(); }));
	// Removes the create message, so that the next one to appear is the probe.
	sent.clear();
	ASSERT_TRUE(context.runUntil([&] { return !sent.empty(); }, 2s));
	EXPECT_EQ(sent.back().at("janus"), "keepalive");
	EXPECT_EQ(sent.back().at("session_id"), 5);
	// Refusing the keepalive with "No such session" means that the session is gone: it is told as
	// "timeout", like Janus's own timeout event, and the session id goes from 5 back to 0.
	ConnectionInput::receive(*connection, R"({"janus":"error","session_id":5,"transaction":")" + lastTransaction() +
						  R"(","error":{"code":458,"reason":"No such session 5"}})");
	ASSERT_EQ(log.lines, std::vector<std::string>{"timeout"});
	EXPECT_EQ(connection->sessionId(), 0u);
}

TEST_F(ConnectionSilenceTest, JanussOwnTimeoutOfTheSessionIsTold)
{
	std::optional<Reply> created;
	connection->createSession([&](const Reply &reply) { created = reply; });
	ConnectionInput::receive(*connection,
				 R"({"janus":"success","transaction":")" + lastTransaction() + R"(","data":{"id":5}})");
	ASSERT_TRUE(context.runUntil([&] { return created.has_value(); }));
	// The text "5" does not match session 5, so this message is dropped; the next one, with the
	// number, is taken.
	ConnectionInput::receive(*connection, R"({"janus":"timeout","session_id":"5"})");
	EXPECT_TRUE(log.lines.empty());
	ConnectionInput::receive(*connection, R"({"janus":"timeout","session_id":5})");
	EXPECT_EQ(log.lines, std::vector<std::string>{"timeout"});
}

} // namespace
