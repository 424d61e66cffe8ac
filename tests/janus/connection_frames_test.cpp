// The WebSocket frame decoder, the opening handshake's check and the bounded JSON reading
// that the Janus connection is built on: what a server may send, one case per row.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reading.h"
#include "websocket_frames.h"
#include "websocket_handshake.h"

namespace {

using qxrtc_janus::WebsocketDecoder;
using qxrtc_janus::WebsocketMessage;
using qxrtc_janus::WebsocketOpcode;

// Checks the parts that turn a server's bytes into messages, and the client's frames going the
// other way. For the decoder, rows build a byte stream with a frame maker, a helper feeds it in
// pieces of a chosen size, and the test compares the messages collected and the reason the stream
// broke. The encoder is checked by taking its frames apart again, the upgrade answer by matching
// the reason for its refusal, and the JSON readers by input just inside and just outside their
// limits. An empty reason means success in both the decoder and the upgrade check.
constexpr std::size_t kBound = 1024;

// A server's frame: unmasked, with the given first byte (FIN, RSV, opcode).
std::string serverFrame(uint8_t first, const std::string &payload, bool masked = false)
{
	std::string frame(1, static_cast<char>(first));
	const uint8_t mask = masked ? 0x80 : 0;
	// The length takes the shortest of three forms, high byte first: in the second byte itself up
	// to 125, after the marker 126 in two bytes up to 65535, after 127 in eight. A payload of 600
	// bytes gives 126, 0x02, 0x58.
	if (payload.size() < 126) {
		frame.push_back(static_cast<char>(mask | payload.size()));
	} else if (payload.size() <= 0xFFFF) {
		frame.push_back(static_cast<char>(mask | 126));
		frame.push_back(static_cast<char>(payload.size() >> 8));
		frame.push_back(static_cast<char>(payload.size() & 0xFF));
	} else {
		frame.push_back(static_cast<char>(mask | 127));
		for (int shift = 56; shift >= 0; shift -= 8) {
			// The size is widened to 64 bits first, since a shift by 56 would be undefined on a
			// 32-bit size_t.
			frame.push_back(static_cast<char>((uint64_t{payload.size()} >> shift) & 0xFF));
		}
	}
	// A masked frame carries four key bytes between its length and its payload.
	if (masked) {
		frame.append(4, '\0');
	}
	return frame + payload;
}

// Messages delivered before a break are kept beside its reason, so a row can check both.
struct Decoded {
	std::vector<WebsocketMessage> messages;
	std::string broken;
};

Decoded decodeAll(const std::string &stream, std::size_t chunk)
{
	WebsocketDecoder decoder(kBound);
	Decoded result;
	// Feeding stops at the first reason given, so a later piece can't replace it. The chunk must
	// not be zero, or the loop would not advance; substr cuts the last piece to what is left.
	for (std::size_t at = 0; at < stream.size() && result.broken.empty(); at += chunk) {
		result.broken =
		    decoder.feed(std::string_view(stream).substr(at, chunk), [&](WebsocketMessage &&message) {
			    result.messages.push_back(std::move(message));
			    return true;
		    });
	}
	return result;
}

struct DecoderCase {
	const char *name;
	std::string stream;
	std::vector<std::pair<WebsocketOpcode, std::string>> expected;
	const char *brokenWith; // part of the reason, or null when the stream is sound
};

class DecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderTest, DeliversWholeMessagesOrBreaksTheStream)
{
	const DecoderCase &c = GetParam();
	// Whole, and one byte at a time: a frame split anywhere decodes the same.
	for (const std::size_t chunk : {c.stream.size() + 1, std::size_t{1}, std::size_t{7}}) {
		const Decoded decoded = decodeAll(c.stream, chunk);
		// This also holds for broken streams: a first fragment delivered as a message of its own
		// would fail here. It has to stop the test, because the loop below indexes the decoded
		// messages by the expected count.
		ASSERT_EQ(decoded.messages.size(), c.expected.size()) << "chunk " << chunk;
		for (std::size_t i = 0; i < c.expected.size(); ++i) {
			EXPECT_EQ(decoded.messages[i].opcode, c.expected[i].first);
			EXPECT_EQ(decoded.messages[i].payload, c.expected[i].second);
		}
		if (c.brokenWith) {
			EXPECT_NE(decoded.broken.find(c.brokenWith), std::string::npos) << decoded.broken;
		} else {
			EXPECT_EQ(decoded.broken, "");
		}
	}
}

// Long enough to need the two-byte length, yet under the bound of 1024. Two fragments of this size
// make 1200 and go over it, though each alone would pass.
const std::string kBig(600, 'x');

// In the first byte 0x80 marks a final frame and the low four bits are the opcode: 0x01 starts a
// text, 0x80 ends it, and 0x89 is a whole ping, which may come between them and is delivered
// first. The UTF-8 row splits one character over two fragments, so the text has to be judged once
// joined. Strings with zero bytes state their size, as a plain literal would end at the first
// zero.
INSTANTIATE_TEST_SUITE_P(
    Frames, DecoderTest,
    ::testing::Values(
	DecoderCase{"text", serverFrame(0x81, "{}"), {{WebsocketOpcode::Text, "{}"}}, nullptr},
	DecoderCase{"medium", serverFrame(0x81, kBig), {{WebsocketOpcode::Text, kBig}}, nullptr},
	DecoderCase{"fragments_with_a_ping_between",
		    serverFrame(0x01, "ab") + serverFrame(0x89, "p") + serverFrame(0x80, "cd"),
		    {{WebsocketOpcode::Ping, "p"}, {WebsocketOpcode::Text, "abcd"}},
		    nullptr},
	DecoderCase{"binary",
		    serverFrame(0x82, std::string("\0\1", 2)),
		    {{WebsocketOpcode::Binary, std::string("\0\1", 2)}},
		    nullptr},
	DecoderCase{"close",
		    serverFrame(0x88, "\x03\xe8"
				      "bye"),
		    {{WebsocketOpcode::Close, "\x03\xe8"
					      "bye"}},
		    nullptr},
	DecoderCase{"masked", serverFrame(0x81, "{}", true), {}, "masked"},
	DecoderCase{"reserved_bit", serverFrame(0xC1, "{}"), {}, "reserved"},
	DecoderCase{"unknown_opcode", serverFrame(0x83, "{}"), {}, "opcode"},
	DecoderCase{"long_control", serverFrame(0x89, std::string(126, 'p')), {}, "control"},
	DecoderCase{"fragmented_control", serverFrame(0x09, "p"), {}, "control"},
	DecoderCase{"continuation_first", serverFrame(0x80, "x"), {}, "out of order"},
	DecoderCase{"text_inside_a_text", serverFrame(0x01, "a") + serverFrame(0x81, "b"), {}, "out of order"},
	DecoderCase{"one_frame_over_the_bound", serverFrame(0x81, std::string(kBound + 1, 'x')), {}, "over 1024"},
	DecoderCase{"fragments_over_the_bound",
		    serverFrame(0x01, std::string(600, 'x')) + serverFrame(0x00, std::string(600, 'x')),
		    {},
		    "over 1024"},
	DecoderCase{"length_past_63_bits", std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10), {}, "length"},
	DecoderCase{"text_not_utf8", serverFrame(0x81, "\xc3\x28"), {}, "UTF-8"},
	DecoderCase{"utf8_split_over_fragments",
		    serverFrame(0x01, "\xc3") + serverFrame(0x80, "\xa9"),
		    {{WebsocketOpcode::Text, "\xc3\xa9"}},
		    nullptr},
	DecoderCase{"close_of_one_byte", serverFrame(0x88, "\x03"), {}, "one byte"},
	DecoderCase{"close_reason_not_utf8", serverFrame(0x88, "\x03\xe8\xff"), {}, "UTF-8"}),
    [](const ::testing::TestParamInfo<DecoderCase> &row) { return std::string(row.param.name); });

TEST(DecoderTest, AnAnnouncedOversizedFrameBreaksBeforeItsPayloadArrives)
{
	WebsocketDecoder decoder(kBound);
	// A payload of 1 MiB takes the eight-byte length, so the first 10 bytes are the whole header
	// and no payload.
	const std::string header = serverFrame(0x81, std::string(1 << 20, 'x')).substr(0, 10);
	const std::string broken = decoder.feed(header, [](WebsocketMessage &&) { return true; });
	EXPECT_NE(broken.find("over"), std::string::npos);
	// A break is final: further bytes get the same reason again.
	EXPECT_EQ(decoder.feed("more", [](WebsocketMessage &&) { return true; }), broken);
}

TEST(EncoderTest, MasksTheClientsFramesAndTheirLengths)
{
	// The sizes fall on both sides of the first change of length form and past the second, giving
	// headers of 2, 2, 4 and 10 bytes.
	for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{70000}}) {
		const std::string payload(size, 'q');
		const std::string frame = qxrtc_janus::encodeWebsocketFrame(WebsocketOpcode::Text, payload, 0x01020304);
		ASSERT_EQ(static_cast<uint8_t>(frame[0]), 0x81);
		ASSERT_TRUE(static_cast<uint8_t>(frame[1]) & 0x80) << "masked";
		const std::size_t header = size < 126 ? 2 : (size <= 0xFFFF ? 4 : 10);
		// Four key bytes follow the header: 126 bytes of payload make a frame of 4 + 4 + 126 =
		// 134.
		ASSERT_EQ(frame.size(), header + 4 + size);
		const std::string key = frame.substr(header, 4);
		// The key goes out high byte first, whatever the machine's byte order.
		EXPECT_EQ(key, std::string("\1\2\3\4", 4));
		for (std::size_t i = 0; i < size; ++i) {
			// Masking is an XOR with the key repeated every four bytes, so a second XOR gives the
			// payload back.
			ASSERT_EQ(frame[header + 4 + i] ^ key[i % 4], 'q');
		}
	}
}

TEST(HandshakeTest, AcceptsTheKeyOfTheStandardsExample)
{
	EXPECT_EQ(qxrtc_janus::websocketAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
	// 16 bytes in base64 make 24 characters, padding included.
	EXPECT_EQ(qxrtc_janus::newWebsocketKey().size(), 24u);
}

struct AnswerCase {
	const char *name;
	std::string head;
	const char *failsWith; // null: accepted
};

class UpgradeAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// The accept value in the answers below is derived from this key, so the two must change together.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Ends without a line break, so a row that adds a header starts it with one.
const std::string kGood =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: janus-protocol";

TEST_P(UpgradeAnswerTest, ChecksEveryPartOfTheAnswer)
{
	const AnswerCase &c = GetParam();
	const std::string why = qxrtc_janus::checkUpgradeAnswer(c.head, kKey, "janus-protocol");
	if (c.failsWith) {
		EXPECT_NE(why.find(c.failsWith), std::string::npos) << why;
	} else {
		EXPECT_EQ(why, "");
	}
}

// Header names and the upgrade token match in any case, and Connection may list several tokens.
// The rows that answer 101 but fail each spoil one part of a good answer, so the reason found
// belongs to that part.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpgradeAnswerTest,
    ::testing::Values(
	AnswerCase{"good", kGood, nullptr},
	AnswerCase{"any_case",
		   "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
		   "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nsec-websocket-protocol: janus-protocol",
		   nullptr},
	AnswerCase{"redirect", "HTTP/1.1 302 Found\r\nLocation: ws://192.0.2.1/", "HTTP status 302"},
	AnswerCase{"not_found", "HTTP/1.1 404 Not Found", "HTTP status 404"},
	AnswerCase{"not_http", "SSH-2.0-OpenSSH\x01", "not an HTTP/1.1 answer"},
	AnswerCase{"wrong_accept",
		   "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
		   "Sec-WebSocket-Accept: AAAA\r\nSec-WebSocket-Protocol: janus-protocol",
		   "Sec-WebSocket-Accept"},
	AnswerCase{"no_subprotocol",
		   "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
		   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
		   "subprotocol"},
	AnswerCase{"no_upgrade",
		   "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n"
		   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: janus-protocol",
		   "does not switch"},
	AnswerCase{"extension", kGood + "\r\nSec-WebSocket-Extensions: permessage-deflate", "extension"},
	AnswerCase{"malformed_header", kGood + "\r\nno colon here", "malformed"}),
    [](const ::testing::TestParamInfo<AnswerCase> &row) { return std::string(row.param.name); });

TEST(BoundedJsonTest, RefusesNestingPastTheBoundBeforeBuildingAnything)
{
	namespace reading = qxrtc_janus::json_reading;
	// Depth 3 gives "[[[]]]": well formed at every depth, so only the bound can refuse it.
	const auto nested = [](int depth) {
		const auto size = static_cast<std::size_t>(depth);
		return std::string(size, '[') + std::string(size, ']');
	};
	EXPECT_TRUE(reading::parse(nested(reading::kMaxDepth)));
	EXPECT_FALSE(reading::parse(nested(reading::kMaxDepth + 1)));
	// Deep enough to overflow the stack of a recursive copy or dump (600 KB).
	EXPECT_FALSE(reading::parse(nested(300000)));
	EXPECT_FALSE(reading::parse(std::string(300000, '{')));
	// Brackets inside strings, escaped quotes included, do not nest.
	EXPECT_TRUE(reading::parse("{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}"));
	EXPECT_FALSE(reading::parse("{\"a\":\"\xff\"}")) << "ill-formed UTF-8";
	EXPECT_FALSE(reading::parse("{\"a\":1"));
}

TEST(BoundedJsonTest, ErrorCodesArePositiveIntegersInIntRange)
{
	namespace reading = qxrtc_janus::json_reading;
	// The largest unsigned 64-bit value would become -1 if it were simply narrowed to int, and
	// 426.0 is refused because it is written as a floating-point number, though its value is
	// whole.
	const struct {
		const char *json;
		std::optional<int> code;
	} cases[] = {
	    {"426", 426},
	    {"2147483647", 2147483647},
	    {"2147483648", std::nullopt},
	    {"0", std::nullopt},
	    {"-3", std::nullopt},
	    {"1e300", std::nullopt},
	    {"426.0", std::nullopt},
	    {"\"426\"", std::nullopt},
	    {"null", std::nullopt},
	    {"[426]", std::nullopt},
	    {"18446744073709551615", std::nullopt},
	};
	for (const auto &c : cases) {
		const auto value = reading::parse(c.json);
		// Each row is sound JSON, so a missing code comes from the reader of codes and not from
		// the parser.
		ASSERT_TRUE(value) << c.json;
		EXPECT_EQ(reading::errorCode(&*value), c.code) << c.json;
	}
	EXPECT_EQ(reading::errorCode(nullptr), std::nullopt);
}

TEST(BoundedJsonTest, ReadsFieldsOnlyOfTheirOwnType)
{
	namespace reading = qxrtc_janus::json_reading;
	const auto value = reading::parse(R"({"s":"t","b":true,"u":7,"n":-7,"f":1.5,"o":{}})");
	ASSERT_TRUE(value);
	EXPECT_EQ(*reading::stringAt(*value, "s"), "t");
	EXPECT_EQ(reading::stringAt(*value, "b"), nullptr);
	EXPECT_EQ(reading::boolAt(*value, "b"), true);
	// Nothing is converted: 7 does not count as true, and below, -7 does not wrap and 1.5 is not
	// cut to 1.
	EXPECT_EQ(reading::boolAt(*value, "u"), std::nullopt);
	EXPECT_EQ(reading::unsignedAt(*value, "u"), 7u);
	EXPECT_EQ(reading::unsignedAt(*value, "n"), std::nullopt);
	EXPECT_EQ(reading::unsignedAt(*value, "f"), std::nullopt);
	EXPECT_NE(reading::objectAt(*value, "o"), nullptr);
	EXPECT_EQ(reading::objectAt(*value, "s"), nullptr);
	// Looking up a name in something other than an object finds nothing and does not throw.
	EXPECT_EQ(reading::member(nlohmann::json::array(), "s"), nullptr);
}

} // namespace
