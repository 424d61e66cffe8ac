// The Janus connection over its WebSocket against a server of the test's own on 127.0.0.1
// (inside the test's network namespace): the handshake, what a hostile server sends (a
// redirect, a wrong accept, ill-formed UTF-8, binary frames, an endless fragmented message, a
// flood), a server that goes silent, and no descriptor left behind.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection_support.h"
#include "websocket_frames.h"
#include "websocket_handshake.h"

namespace {

using qxrtc_janus::JanusConnection;
using qxrtc_janus::Reply;
using namespace std::chrono_literals;

// Drives a JanusConnection over real sockets, with a script playing the other end. ScriptedServer
// listens on a port the kernel picks and, on its own thread, accepts one client and hands the
// script a Peer, which does the WebSocket upgrade and the frames itself. Meanwhile the test's
// thread runs the context until a reply or a log line shows the outcome. Then expectNothingLeft
// destroys the connection, waits for the script to finish and checks that no descriptor or timer
// remains. A script must end by itself or on a flag, because the server's destructor joins its
// thread.
int openDescriptors()
{
	// Counts ".", ".." and the folder's own descriptor as well. They are in each count alike, so
	// two counts can be compared although a single one is three too high.
	int count = 0;
	if (DIR *folder = opendir("/proc/self/fd")) {
		while (readdir(folder)) {
			++count;
		}
		closedir(folder);
	}
	return count;
}

// A port on 127.0.0.1 that was just free and is closed again.
int closedPort()
{
	const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	// The port stays 0 from the initialisation, so bind picks a free one and getsockname tells
	// which.
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t size = sizeof(address);
	if (::bind(probe, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
	    ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
		ADD_FAILURE() << "no free port: " << std::strerror(errno);
	}
	::close(probe);
	// With the socket closed nothing listens there, so a connect is refused, unless another
	// process takes the port in between.
	return ntohs(address.sin_port);
}

// What the open descriptors are, for a failure's message.
std::string describeDescriptors()
{
	std::string list;
	if (DIR *folder = opendir("/proc/self/fd")) {
		while (const dirent *entry = readdir(folder)) {
			char target[256] = {};
			const std::string path = std::string("/proc/self/fd/") + entry->d_name;
			// readlink writes no terminator: the zeroed buffer and the size less one make sure of
			// it. "." and ".." are not links, so they fail here and stay out of the list.
			if (::readlink(path.c_str(), target, sizeof(target) - 1) > 0) {
				list += std::string(entry->d_name) + "=" + target + " ";
			}
		}
		closedir(folder);
	}
	return list;
}

// One accepted connection of the test's server, with blocking I/O bounded by poll.
class Peer {
public:
	// Takes over the descriptor, which the destructor closes.
	explicit Peer(int descriptor) : fd(descriptor) {}
	~Peer() { ::close(fd); }
	// A copy would close the same descriptor twice, and by then its number could belong to another
	// file.
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	// send may take fewer bytes than it was given, hence the loop. MSG_NOSIGNAL turns a closed
	// connection into an error, and so into false, where a SIGPIPE would end the whole test
	// process.
	bool write(const std::string &bytes)
	{
		std::size_t at = 0;
		while (at < bytes.size()) {
			const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
			if (n <= 0) {
				return false;
			}
			at += static_cast<std::size_t>(n);
		}
		return true;
	}

	// Up to `size` bytes, or none once the client closed or `bound` passed.
	std::string read(std::size_t size, std::chrono::milliseconds bound = 10s)
	{
		pollfd waiting{fd, POLLIN, 0};
		if (::poll(&waiting, 1, static_cast<int>(bound.count())) <= 0) {
			return std::string();
		}
		std::string bytes(size, '\0');
		const ssize_t n = ::recv(fd, bytes.data(), size, 0);
		// A timeout, a closed connection and an error all give an empty string, so a caller cannot
		// tell a quiet client from one that has gone.
		bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
		return bytes;
	}

	// Asks for no more than is missing, so the bytes of the next frame stay in the socket. False
	// once read returns nothing; `into` then keeps what had arrived.
	bool readExactly(std::size_t size, std::string &into)
	{
		while (into.size() < size) {
			const std::string more = read(size - into.size());
			if (more.empty()) {
				return false;
			}
			into += more;
		}
		return true;
	}

	// The client's upgrade request; its key, or empty.
	std::string readUpgrade()
	{
		std::string head;
		while (head.find("\r\n\r\n") == std::string::npos) {
			// Reads one byte at a time to stop exactly at the blank line, so that frames sent
			// right behind the request are left for readFrame.
			const std::string more = read(1);
			if (more.empty()) {
				return std::string();
			}
			head += more;
		}
		request = head;
		const std::size_t at = head.find("Sec-WebSocket-Key: ");
		// 19 is the length of "Sec-WebSocket-Key: ", and 24 that of a 16-byte key in base64.
		return at == std::string::npos ? std::string() : head.substr(at + 19, 24);
	}

	bool upgrade()
	{
		// The accept is computed from the key of this very request, so the answer fits no other
		// connection.
		const std::string key = readUpgrade();
		return !key.empty() &&
		       write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
			     "Sec-WebSocket-Accept: " +
			     qxrtc_janus::websocketAcceptFor(key) +
			     "\r\nSec-WebSocket-Protocol: janus-protocol\r\n\r\n");
	}

	// A client frame: its first byte (FIN and opcode) and unmasked payload; nullopt when the
	// client closed or the frame was not masked.
	std::optional<std::pair<uint8_t, std::string>> readFrame()
	{
		std::string head;
		if (!readExactly(2, head) || !(static_cast<uint8_t>(head[1]) & 0x80)) {
			return std::nullopt;
		}
		// 126 or 127 here says that the real length follows in 2 or 8 bytes, highest first, with
		// the 4-byte mask key behind it. For 300 bytes the second byte is 0xFE, 0xFE & 0x7F is
		// 126, and the bytes 0x01 0x2C give (1 << 8) | 0x2C = 300.
		uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
		std::size_t extra = length == 126 ? 2 : (length == 127 ? 8 : 0);
		std::string rest;
		if (!readExactly(extra + 4, rest)) {
			return std::nullopt;
		}
		if (extra) {
			length = 0;
			for (std::size_t i = 0; i < extra; ++i) {
				length = (length << 8) | static_cast<uint8_t>(rest[i]);
			}
		}
		const std::string key = rest.substr(extra, 4);
		std::string payload;
		if (!readExactly(static_cast<std::size_t>(length), payload)) {
			return std::nullopt;
		}
		// XOR with the key's four bytes in turn undoes the client's masking.
		for (std::size_t i = 0; i < payload.size(); ++i) {
			payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
		}
		return std::make_pair(static_cast<uint8_t>(head[0]), payload);
	}

	// The client's next text frame as JSON, skipping pongs.
	std::optional<nlohmann::json> readMessage()
	{
		while (const auto frame = readFrame()) {
			// The low four bits are the opcode, 1 for text. A close frame is skipped like a pong,
			// and the loop ends when readFrame has nothing more to give.
			if ((frame->first & 0x0F) == 0x1) {
				return nlohmann::json::parse(frame->second);
			}
		}
		return std::nullopt;
	}

	// Reads until the client closes the TCP connection (or `bound` passes).
	void drain(std::chrono::milliseconds bound = 10s)
	{
		const auto end = std::chrono::steady_clock::now() + bound;
		// read returns nothing for a closed client and for 100 ms without data alike, so a client
		// that falls quiet ends this loop too, well before `bound`.
		while (std::chrono::steady_clock::now() < end && !read(65536, 100ms).empty()) {
		}
	}

	// Public because one script shuts down the sending side itself.
	const int fd;
	std::string request;
};

// Builds a server's frame: `first` carries FIN and the opcode, and the mask bit stays clear
// because a server must not mask. A length under 126 fits in one byte, up to 65535 it takes 126
// and two bytes, beyond that 127 and eight. A payload of 65536 bytes thus makes a frame of 65546.
std::string frame(uint8_t first, const std::string &payload)
{
	std::string bytes(1, static_cast<char>(first));
	if (payload.size() < 126) {
		bytes.push_back(static_cast<char>(payload.size()));
	} else if (payload.size() <= 0xFFFF) {
		bytes.push_back(static_cast<char>(126));
		bytes.push_back(static_cast<char>(payload.size() >> 8));
		bytes.push_back(static_cast<char>(payload.size() & 0xFF));
	} else {
		bytes.push_back(static_cast<char>(127));
		for (int shift = 56; shift >= 0; shift -= 8) {
			bytes.push_back(static_cast<char>((uint64_t{payload.size()} >> shift) & 0xFF));
		}
	}
	return bytes + payload;
}

std::string text(const std::string &payload)
{
	return frame(0x81, payload);
}

// A server on 127.0.0.1 that runs `script` on its one accepted connection, on a thread.
class ScriptedServer {
public:
	// The thread owns the script, but what the script captures by reference must outlive this
	// server.
	explicit ScriptedServer(std::function<void(Peer &)> script)
	{
		listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t size = sizeof(address);
		if (::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener, 1) != 0 ||
		    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
			ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
		}
		port = ntohs(address.sin_port);
		// Counted with the listener open and before the thread starts, so the listener is part of
		// the number that expectNothingLeft compares with.
		descriptorsAtStart = openDescriptors();
		thread = std::thread([this, script = std::move(script)] {
			pollfd waiting{listener, POLLIN, 0};
			// Gives up after 10 s, so that the join does not hang on a client that never came;
			// `finished` then stays false.
			if (::poll(&waiting, 1, 10000) <= 0) {
				return;
			}
			{
				// This scope closes the peer's descriptor before `finished` is set, so a test that
				// sees true no longer counts it.
				Peer peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
				script(peer);
			}
			finished = true;
		});
	}
	~ScriptedServer()
	{
		// The join comes before the listener is closed because the thread may still be using it.
		thread.join();
		::close(listener);
	}

	std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

	int listener = -1;
	uint16_t port = 0;
	int descriptorsAtStart = 0;
	// Atomic, since the thread sets it and the test reads it. Once a test has seen true, it may
	// also read what the script wrote.
	std::atomic<bool> finished{false};
	std::thread thread;
};

class ConnectionSocketTest : public ::testing::Test {
protected:
	// GLib's process-wide helpers (its worker's context, its task threads' wakeups) come with
	// the process's first connection and stay: made by one refused connection before any count.
	static void SetUpTestSuite()
	{
		// The fixtures derived from this one inherit this step, so it runs ahead of their suites
		// too.
		qxtest::TestContext context;
		JanusConnection first(context.get(), {});
		std::optional<Reply> refused;
		first.connect("ws://127.0.0.1:" + std::to_string(closedPort()) + "/",
			      [&](const Reply &reply) { refused = reply; });
		context.runUntil([&] { return refused.has_value(); });
	}

	// The context is a member and already exists here, so whatever it holds open is in the count.
	void SetUp() override { descriptors = openDescriptors(); }

	// Connects to `server`; the connect's reply.
	Reply connectTo(const std::string &url)
	{
		// Replaces and so destroys an earlier connection, which lets one test call this several
		// times.
		connection = std::make_unique<JanusConnection>(context.get(), log.events());
		std::optional<Reply> opened;
		connection->connect(url, [&](const Reply &reply) { opened = reply; });
		EXPECT_TRUE(context.runUntil([&] { return opened.has_value(); }));
		return opened.value_or(Reply());
	}

	// The connection is gone and nothing it opened is left, once `server` is done.
	void expectNothingLeft(const ScriptedServer &server)
	{
		// The order matters: destroying the connection closes its socket, which lets a draining
		// script end, and a count makes sense only after the script has closed its own side.
		connection.reset();
		EXPECT_TRUE(context.runUntil([&] { return server.finished.load(); }));
		// GIO's own threads (a TLS handshake's) may still hold a descriptor for a moment.
		EXPECT_TRUE(context.runUntil([&] { return openDescriptors() <= server.descriptorsAtStart; }, 2s))
		    << openDescriptors() << " descriptors open, " << server.descriptorsAtStart
		    << " before: " << describeDescriptors();
		EXPECT_TRUE(context.runUntil([&] { return context.hasNoTimers(); }, 2s));
	}

	qxtest::TestContext context;
	qxtest::EventLog log;
	std::unique_ptr<JanusConnection> connection;
	int descriptors = 0;
};

TEST_F(ConnectionSocketTest, SpeaksJanusOverAMaskedWebsocketAndAnswersPings)
{
	std::string request;
	std::string pong;
	std::optional<nlohmann::json> create;
	std::optional<std::pair<uint8_t, std::string>> closing;
	// The script writes to the locals above. They are declared before the server, so they still
	// exist when its destructor joins the thread.
	ScriptedServer server([&](Peer &peer) {
		if (!peer.upgrade()) {
			return;
		}
		request = peer.request;
		// 0x89 is a whole ping frame; the client has to send the same payload back in its pong.
		peer.write(frame(0x89, "are you there"));
		if (const auto answer = peer.readFrame()) {
			pong = answer->second;
		}
		create = peer.readMessage();
		if (create) {
			peer.write(text(R"({"janus":"success","transaction":")" +
					create->value("transaction", std::string()) + R"(","data":{"id":42}})"));
		}
		// The frame that close() sends, expected below as 0x88, FIN with the close opcode.
		closing = peer.readFrame();
		peer.drain();
	});
	ASSERT_TRUE(connectTo(server.url()).ok());
	std::optional<Reply> created;
	connection->createSession([&](const Reply &reply) { created = reply; });
	ASSERT_TRUE(context.runUntil([&] { return created.has_value(); }));
	EXPECT_TRUE(created->ok()) << created->errorText;
	EXPECT_EQ(connection->sessionId(), 42u);
	connection->close();
	// Waits for the script to end, because the thread may write to `request`, `pong`, `create` and
	// `closing` until then.
	context.runUntil([&] { return server.finished.load(); });
	EXPECT_NE(request.find("GET / HTTP/1.1\r\n"), std::string::npos);
	EXPECT_NE(request.find("Sec-WebSocket-Protocol: janus-protocol\r\n"), std::string::npos);
	EXPECT_EQ(pong, "are you there");
	ASSERT_TRUE(create);
	EXPECT_EQ(create->at("janus"), "create");
	ASSERT_TRUE(closing) << "a close frame";
	EXPECT_EQ(closing->first, 0x88);
	EXPECT_TRUE(log.lines.empty()) << log.lines[0];
	expectNothingLeft(server);
}

struct RefusalCase {
	const char *name;
	std::string answer;
	// A part of the reply's error text that tells this refusal from the others.
	const char *why;
};

class ConnectionRefusalTest : public ConnectionSocketTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectionRefusalTest, FailsTheConnectWithWhatTheServerAnswered)
{
	const RefusalCase &c = GetParam();
	ScriptedServer server([&](Peer &peer) {
		// The request is read to its end before the answer goes out, and drain then holds the
		// socket open, so that the client judges the answer and not a close.
		if (!peer.readUpgrade().empty()) {
			peer.write(c.answer);
			peer.drain();
		}
	});
	const Reply reply = connectTo(server.url());
	EXPECT_EQ(reply.errorCode, qxrtc_janus::kErrorDisconnected);
	EXPECT_NE(reply.errorText.find(c.why), std::string::npos) << reply.errorText;
	EXPECT_FALSE(connection->connected());
	expectNothingLeft(server);
}

// The redirect is not followed: its status becomes the error. The wrong accept comes in an
// otherwise complete upgrade answer. The endless head has 20000 letters and no blank line, so the
// client has to stop at a length of its own. In the last row the client waits until drain has seen
// 100 ms without data and the Peer's destructor closes the socket.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectionRefusalTest,
    ::testing::Values(
	RefusalCase{"redirect", "HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:1/\r\n\r\n", "HTTP status 302"},
	RefusalCase{
	    "wrong_accept",
	    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	    "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\nSec-WebSocket-Protocol: janus-protocol\r\n\r\n",
	    "Sec-WebSocket-Accept"},
	RefusalCase{"endless_head", "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(20000, 'x'), "longer than"},
	RefusalCase{"closed_before_answering", "", "closed the connection before the upgrade"}),
    [](const ::testing::TestParamInfo<RefusalCase> &row) { return std::string(row.param.name); });

TEST_F(ConnectionSocketTest, NothingListeningAndNoWebsocketAddressFailTheConnect)
{
	EXPECT_EQ(connectTo("ws://127.0.0.1:" + std::to_string(closedPort()) + "/").errorCode,
		  qxrtc_janus::kErrorDisconnected);
	// Another scheme, no host, a space in the path and no URL at all: each must still end in a
	// call of the callback, since connectTo waits for one.
	for (const char *url : {"http://127.0.0.1/", "ws://", "ws://127.0.0.1/a b", "not a url"}) {
		EXPECT_EQ(connectTo(url).errorCode, qxrtc_janus::kErrorDisconnected) << url;
	}
	connection.reset();
	// Gives the context time to finish what the closing left to it. There is no server here, so
	// the count is compared with the one from SetUp.
	context.runFor(50ms);
	EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(ConnectionSocketTest, AWssAddressSpeaksTlsAndFailsOnAServerWithout)
{
	std::string hello;
	ScriptedServer server([&](Peer &peer) {
		hello = peer.read(5);
		// Plain HTTP text is no TLS record, so the client's handshake fails on it.
		peer.write("HTTP/1.1 200 OK\r\n\r\n");
		peer.drain();
	});
	const Reply reply = connectTo("wss://127.0.0.1:" + std::to_string(server.port) + "/");
	EXPECT_EQ(reply.errorCode, qxrtc_janus::kErrorDisconnected) << reply.errorText;
	expectNothingLeft(server);
	// Read after expectNothingLeft, which has waited for the thread that fills `hello`.
	ASSERT_GE(hello.size(), 3u);
	EXPECT_EQ(hello[0], 0x16) << "a TLS handshake record first";
}

struct HostileStreamCase {
	const char *name;
	// Runs on the server's thread, right after a successful upgrade.
	std::function<void(Peer &)> send;
	const char *closedWith;     // part of onClosed's reason; null: the connection stays open
	const char *line = nullptr; // an event line delivered before
};

class HostileStreamTest : public ConnectionSocketTest, public ::testing::WithParamInterface<HostileStreamCase> {};

TEST_P(HostileStreamTest, EndsInADroppedMessageOrAClosedConnection)
{
	const HostileStreamCase &c = GetParam();
	// Ends the script. Declared ahead of the server, so it outlives the thread that reads it.
	std::atomic<bool> release{false};
	ScriptedServer server([&](Peer &peer) {
		if (!peer.upgrade()) {
			return;
		}
		c.send(peer);
		// Takes in what the client sends until it closes or is quiet for 50 ms. The loop after
		// this one keeps the socket open until `release`, as the server's own closing could
		// otherwise be the reason reported in place of the row's.
		while (!release && !peer.read(65536, 50ms).empty()) {
		}
		while (!release) {
			std::this_thread::sleep_for(10ms);
		}
	});
	ASSERT_TRUE(connectTo(server.url()).ok());
	if (c.closedWith) {
		ASSERT_TRUE(context.runUntil([&] { return log.has("closed"); }));
		EXPECT_NE(log.lines.back().find(c.closedWith), std::string::npos) << log.lines.back();
		EXPECT_FALSE(connection->connected());
	} else {
		// The event line shows that the connection still reads after the dropped frames, and 100
		// ms more give a late close time to show.
		ASSERT_TRUE(context.runUntil([&] { return !log.lines.empty(); }));
		context.runFor(100ms);
		EXPECT_TRUE(connection->connected());
	}
	if (c.line) {
		EXPECT_EQ(log.lines.front(), c.line);
	}
	release = true;
	expectNothingLeft(server);
}

// The bytes \xc0\xaf are an overlong form of "/", which UTF-8 forbids. The gigabyte row sends a
// header alone, with length 0x40000000, so the client must refuse on the announcement and not wait
// for data. Strings with zero bytes carry their size, 10 or 8, since a plain literal would end at
// the first one. The close frame starts with 0x03E9, which is 1001, and the newline in its reason
// is told as a space. shutdown ends the stream while the descriptor stays open.
INSTANTIATE_TEST_SUITE_P(
    Streams, HostileStreamTest,
    ::testing::Values(
	HostileStreamCase{"text_not_utf8", [](Peer &peer) { peer.write(text("{\"janus\":\"\xc0\xaf\"}")); }, "UTF-8"},
	HostileStreamCase{"binary_frames_dropped",
			  [](Peer &peer) {
				  // All three frames go out in one write. The event in the last one arriving shows
				  // that the binary ones, even the one holding "{}", cost nothing but themselves.
				  peer.write(frame(0x82, std::string(1000, '\0')) + frame(0x82, "{}") +
					     text(R"({"janus":"webrtcup","sender":7})"));
			  },
			  nullptr, "up 7"},
	HostileStreamCase{"one_frame_announcing_a_gigabyte",
			  [](Peer &peer) { peer.write(std::string("\x81\x7f\0\0\0\0\x40\0\0\0", 10)); },
			  "over 262144 bytes"},
	HostileStreamCase{"flood_of_events",
			  [](Peer &peer) {
				  std::string flood;
				  // 50 more than the 10000 allowed. A frame is 33 bytes, so the flood is 331650
				  // bytes of small messages, and it is their number that ends the connection, not
				  // the size of one.
				  for (int i = 0; i < 10050; ++i) {
					  flood += text(R"({"janus":"webrtcup","sender":7})");
				  }
				  peer.write(flood);
			  },
			  "more than 10000 messages", "up 7"},
	HostileStreamCase{"masked_frame", [](Peer &peer) { peer.write(std::string("\x81\x82\0\0\0\0{}", 8)); },
			  "masked"},
	HostileStreamCase{"close_frame",
			  [](Peer &peer) { peer.write(frame(0x88, std::string("\x03\xe9going\naway", 12))); },
			  "(code 1001: going away)"},
	HostileStreamCase{"tcp_closed", [](Peer &peer) { ::shutdown(peer.fd, SHUT_WR); }, "closed the TCP connection"}),
    [](const ::testing::TestParamInfo<HostileStreamCase> &row) { return std::string(row.param.name); });

// The process's peak resident size in KiB, since the last reset.
long peakResidentKib()
{
	FILE *status = std::fopen("/proc/self/status", "r");
	long kib = -1;
	char line[256];
	// VmHWM is the high-water mark of resident memory. If its line is not found, the result stays
	// -1.
	while (status && std::fgets(line, sizeof(line), status)) {
		if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
			break;
		}
	}
	if (status) {
		std::fclose(status);
	}
	return kib;
}

void resetPeakResident()
{
	if (FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
		// Writing 5 to clear_refs makes the kernel set that mark back to the present resident
		// size.
		std::fputs("5", refs);
		std::fclose(refs);
	}
}

TEST_F(ConnectionSocketTest, AnEndlessFragmentedMessageEndsTheConnectionAtItsBound)
{
	// Fragments of 64 KiB, 64 MiB in all unless the client stops reading first.
	std::atomic<std::size_t> written{0};
	ScriptedServer server([&](Peer &peer) {
		if (!peer.upgrade()) {
			return;
		}
		// 0x01 opens a text message without FIN and 0x00 continues it, again without FIN, so the
		// message never ends. Four payloads of 65536 bytes make exactly 262144, and the fifth goes
		// over the bound.
		const std::string fragment = frame(0x00, std::string(65536, 'x'));
		peer.write(frame(0x01, std::string(65536, 'x')));
		// write fails once the client has closed, which ends the loop before the 64 MiB are
		// reached.
		while (written < (std::size_t{64} << 20) && peer.write(fragment)) {
			written += fragment.size();
		}
		peer.drain();
	});
	resetPeakResident();
	const long before = peakResidentKib();
	ASSERT_TRUE(connectTo(server.url()).ok());
	ASSERT_TRUE(context.runUntil([&] { return log.has("closed"); }));
	EXPECT_NE(log.lines.back().find("over 262144 bytes"), std::string::npos) << log.lines.back();
	// The server runs in the same process, so its buffers count too. 16 MiB leave room for them,
	// yet lie far below the 64 MiB that a client keeping the whole message would need.
	EXPECT_LT(peakResidentKib() - before, 16 * 1024) << "KiB more at the peak, with " << written << " bytes sent";
	expectNothingLeft(server);
}

TEST_F(ConnectionSocketTest, ASilentServerIsNoticedWithinTheBoundAndItsReturnToo)
{
	std::atomic<bool> speak{false};
	std::atomic<bool> release{false};
	ScriptedServer server([&](Peer &peer) {
		if (!peer.upgrade()) {
			return;
		}
		// Reads everything, answers nothing, keeps the socket open.
		while (!speak) {
			// Reading takes the client's probes off the socket without answering them, so what the
			// client sees is an open connection that says nothing.
			peer.read(65536, 20ms);
		}
		peer.write(text(R"({"janus":"webrtcup","sender":7})"));
		while (!release) {
			peer.read(65536, 20ms);
		}
	});
	ASSERT_TRUE(connectTo(server.url()).ok());
	const auto opened = std::chrono::steady_clock::now();
	ASSERT_TRUE(context.runUntil([&] { return log.has("silent"); }));
	const auto noticed = std::chrono::steady_clock::now() - opened;
	// The first probe goes out within one keepalive period and is given up after the answer
	// deadline; the extra second allows for a slow machine.
	EXPECT_LE(noticed, JanusConnection::kKeepalivePeriod + JanusConnection::kAnswerDeadline + 1s);
	EXPECT_TRUE(connection->connected());
	speak = true;
	ASSERT_TRUE(context.runUntil([&] { return log.has("heard"); }));
	// "heard" and "up 7" come from the same message, so the second line is there as soon as the
	// first is seen.
	EXPECT_EQ(log.lines, (std::vector<std::string>{"silent", "heard", "up 7"}));
	release = true;
	expectNothingLeft(server);
}

} // namespace
