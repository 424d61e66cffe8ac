#include "scripted_janus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <glib.h>

namespace qxtest {
namespace {

// Far above anything Janus or the library sends; only a guard of the test's own memory.
constexpr size_t kMaxMessageBytes = size_t{64} << 20;
constexpr size_t kMaxHeaderBytes = 16384;

struct Frame {
	bool fin = false;
	Opcode opcode = Opcode::kText;
	std::string payload;
};

bool readExact(int socket, char *data, size_t size)
{
	while (size > 0) {
		const ssize_t got = ::recv(socket, data, size, 0);
		if (got <= 0) {
			if (got < 0 && errno == EINTR) {
				continue;
			}
			return false;
		}
		data += got;
		size -= static_cast<size_t>(got);
	}
	return true;
}

bool writeAll(int socket, std::string_view bytes)
{
	while (!bytes.empty()) {
		const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
		if (sent <= 0) {
			if (sent < 0 && errno == EINTR) {
				continue;
			}
			return false;
		}
		bytes.remove_prefix(static_cast<size_t>(sent));
	}
	return true;
}

bool readFrame(int socket, Frame &frame)
{
	std::array<unsigned char, 2> head{};
	if (!readExact(socket, reinterpret_cast<char *>(head.data()), head.size())) {
		return false;
	}
	frame.fin = (head[0] & 0x80) != 0;
	frame.opcode = static_cast<Opcode>(head[0] & 0x0f);
	const bool masked = (head[1] & 0x80) != 0;
	uint64_t length = head[1] & 0x7f;
	if (length >= 126) {
		const size_t bytes = length == 126 ? 2 : 8;
		std::array<unsigned char, 8> extended{};
		if (!readExact(socket, reinterpret_cast<char *>(extended.data()), bytes)) {
			return false;
		}
		length = 0;
		for (size_t i = 0; i < bytes; ++i) {
			length = (length << 8) | extended[i];
		}
	}
	if (length > kMaxMessageBytes) {
		return false;
	}
	std::array<unsigned char, 4> mask{};
	if (masked && !readExact(socket, reinterpret_cast<char *>(mask.data()), mask.size())) {
		return false;
	}
	frame.payload.resize(length);
	if (!readExact(socket, frame.payload.data(), frame.payload.size())) {
		return false;
	}
	if (masked) {
		for (size_t i = 0; i < frame.payload.size(); ++i) {
			frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
		}
	}
	return true;
}

std::string encodeFrame(Opcode opcode, bool fin, std::string_view payload, bool masked)
{
	std::string frame;
	frame.reserve(payload.size() + 14);
	frame.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<uint8_t>(opcode)));
	const char maskBit = masked ? char(0x80) : 0;
	if (payload.size() < 126) {
		frame.push_back(static_cast<char>(maskBit | static_cast<char>(payload.size())));
	} else if (payload.size() <= 0xffff) {
		frame.push_back(static_cast<char>(maskBit | 126));
		frame.push_back(static_cast<char>(payload.size() >> 8));
		frame.push_back(static_cast<char>(payload.size() & 0xff));
	} else {
		frame.push_back(static_cast<char>(maskBit | 127));
		for (int shift = 56; shift >= 0; shift -= 8) {
			frame.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xff));
		}
	}
	if (!masked) {
		frame.append(payload);
		return frame;
	}
	static thread_local std::mt19937 random{std::random_device{}()};
	std::array<char, 4> mask{};
	for (char &byte : mask) {
		byte = static_cast<char>(random());
	}
	frame.append(mask.data(), mask.size());
	for (size_t i = 0; i < payload.size(); ++i) {
		frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
	}
	return frame;
}

// Reads the next whole text or binary message, answering pings; false at the end or a close.
bool readMessage(int socket, std::string &message, const std::function<void(std::string_view)> &pong)
{
	message.clear();
	Frame frame;
	while (readFrame(socket, frame)) {
		switch (frame.opcode) {
		case Opcode::kPing:
			pong(frame.payload);
			continue;
		case Opcode::kPong:
			continue;
		case Opcode::kClose:
			return false;
		default:
			if (message.size() + frame.payload.size() > kMaxMessageBytes) {
				return false;
			}
			message += frame.payload;
			if (frame.fin) {
				return true;
			}
		}
	}
	return false;
}

// The HTTP head up to its empty line, read a byte at a time so that nothing after it is taken.
bool readHead(int socket, std::string &head)
{
	head.clear();
	char byte = 0;
	while (head.size() < kMaxHeaderBytes && readExact(socket, &byte, 1)) {
		head.push_back(byte);
		if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
			return true;
		}
	}
	return false;
}

std::string headerValue(const std::string &head, std::string name)
{
	std::string lower = head;
	std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
	std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
	const size_t at = lower.find("\r\n" + name + ":");
	if (at == std::string::npos) {
		return {};
	}
	const size_t start = head.find_first_not_of(' ', at + 3 + name.size());
	const size_t end = head.find("\r\n", start);
	return head.substr(start, end - start);
}

std::string acceptKey(const std::string &key)
{
	const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
	GChecksum *checksum = g_checksum_new(G_CHECKSUM_SHA1);
	g_checksum_update(checksum, reinterpret_cast<const guchar *>(joined.data()),
			  static_cast<gssize>(joined.size()));
	std::array<guint8, 20> digest{};
	gsize length = digest.size();
	g_checksum_get_digest(checksum, digest.data(), &length);
	g_checksum_free(checksum);
	gchar *encoded = g_base64_encode(digest.data(), length);
	std::string result = encoded;
	g_free(encoded);
	return result;
}

void boundSends(int socket)
{
	timeval bound{};
	bound.tv_sec = Link::kSendBound.count();
	::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
}

int connectTo(const std::string &host, int port)
{
	const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (socket < 0) {
		return -1;
	}
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(port));
	if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
	    ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
		::close(socket);
		return -1;
	}
	return socket;
}

// A WebSocket to the sandbox's Janus, or -1 when none runs or it refuses.
int connectJanus()
{
	const char *pid = std::getenv("QX_JANUS_PID");
	const char *host = std::getenv("QX_JANUS_HOST");
	const char *port = std::getenv("QX_JANUS_WS_PORT");
	if (!pid || !*pid || !host || !port) {
		return -1;
	}
	const int socket = connectTo(host, std::atoi(port));
	if (socket < 0) {
		return -1;
	}
	boundSends(socket);
	const std::string request = std::string("GET / HTTP/1.1\r\nHost: ") + host + ":" + port +
				    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
				    "Sec-WebSocket-Key: c2NyaXB0ZWQtamFudXMtMQ==\r\nSec-WebSocket-Version: 13\r\n"
				    "Sec-WebSocket-Protocol: janus-protocol\r\n\r\n";
	std::string head;
	if (!writeAll(socket, request) || !readHead(socket, head) || head.rfind("HTTP/1.1 101", 0) != 0) {
		::close(socket);
		return -1;
	}
	return socket;
}

} // namespace

Link::Link(int client, int janus) : clientSocket(client), janusSocket(janus) {}

Link::~Link()
{
	shutdown();
	if (fromClient.joinable()) {
		fromClient.join();
	}
	if (fromJanus.joinable()) {
		fromJanus.join();
	}
	::close(clientSocket);
	if (janusSocket >= 0) {
		::close(janusSocket);
	}
}

bool Link::toClient(std::string_view text)
{
	return toClientFrame(Opcode::kText, true, text);
}

bool Link::toClientFrame(Opcode opcode, bool fin, std::string_view payload)
{
	return toClientRaw(encodeFrame(opcode, fin, payload, false));
}

bool Link::toClientRaw(std::string_view bytes)
{
	std::lock_guard lock(clientWriting);
	return writeAll(clientSocket, bytes);
}

bool Link::toJanus(std::string_view text)
{
	if (janusSocket < 0) {
		return false;
	}
	std::lock_guard lock(janusWriting);
	return writeAll(janusSocket, encodeFrame(Opcode::kText, true, text, true));
}

void Link::shutdown()
{
	::shutdown(clientSocket, SHUT_RDWR);
	if (janusSocket >= 0) {
		::shutdown(janusSocket, SHUT_RDWR);
	}
}

ScriptedJanus::ScriptedJanus(Script givenScript, const std::string &address, bool janus)
    : script(std::move(givenScript)), withJanus(janus)
{
	listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in bound{};
	bound.sin_family = AF_INET;
	::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
	socklen_t length = sizeof(bound);
	if (listenSocket < 0 || ::bind(listenSocket, reinterpret_cast<sockaddr *>(&bound), sizeof(bound)) != 0 ||
	    ::listen(listenSocket, 16) != 0 ||
	    ::getsockname(listenSocket, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
		return;
	}
	listenPort = ntohs(bound.sin_port);
	acceptor = std::thread([this] { acceptClients(); });
}

ScriptedJanus::~ScriptedJanus()
{
	stopping.store(true);
	if (listenSocket >= 0) {
		::shutdown(listenSocket, SHUT_RDWR);
	}
	if (acceptor.joinable()) {
		acceptor.join();
	}
	if (listenSocket >= 0) {
		::close(listenSocket);
	}
	std::lock_guard lock(linksMutex);
	links.clear();
}

bool ScriptedJanus::waitClientsGone(std::chrono::milliseconds bound)
{
	const auto deadline = std::chrono::steady_clock::now() + bound;
	for (;;) {
		{
			std::lock_guard lock(linksMutex);
			if (std::all_of(links.begin(), links.end(),
					[](const std::unique_ptr<Link> &link) { return link->clientGone(); })) {
				return true;
			}
		}
		if (std::chrono::steady_clock::now() >= deadline) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

void ScriptedJanus::acceptClients()
{
	while (!stopping.load()) {
		const int client = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
		if (client < 0) {
			if (errno == EINTR || errno == ECONNABORTED) {
				continue;
			}
			return;
		}
		boundSends(client);
		const int one = 1;
		::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		accepted.fetch_add(1);
		std::lock_guard lock(linksMutex);
		if (stopping.load()) {
			::close(client);
			return;
		}
		Link &link = *links.emplace_back(std::make_unique<Link>(client, withJanus ? connectJanus() : -1));
		link.fromClient = std::thread([this, &link] {
			serve(link);
			link.clientEnded.store(true);
			link.shutdown();
		});
	}
}

void ScriptedJanus::serve(Link &link)
{
	std::string head;
	if (!readHead(link.clientSocket, head)) {
		return;
	}
	if (script.onHandshake && script.onHandshake(link, head)) {
		// The hook answered; the client's end (or the test's) closes the connection.
		char byte = 0;
		while (readExact(link.clientSocket, &byte, 1)) {
		}
		return;
	}
	const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
				   "Sec-WebSocket-Accept: " +
				   acceptKey(headerValue(head, "Sec-WebSocket-Key")) +
				   "\r\nSec-WebSocket-Protocol: janus-protocol\r\n\r\n";
	if (!link.toClientRaw(answer)) {
		return;
	}
	if (link.hasJanus()) {
		link.fromJanus = std::thread([this, &link] { pumpFromJanus(link); });
	}
	std::string text;
	const auto pong = [&link](std::string_view payload) { link.toClientFrame(Opcode::kPong, true, payload); };
	while (readMessage(link.clientSocket, text, pong)) {
		const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
		if (!script.onFromClient || script.onFromClient(link, message, text) == Verdict::kForward) {
			link.toJanus(text);
		}
	}
	link.toClientFrame(Opcode::kClose, true, {});
}

void ScriptedJanus::pumpFromJanus(Link &link)
{
	std::string text;
	const auto pong = [&link](std::string_view payload) {
		std::lock_guard lock(link.janusWriting);
		writeAll(link.janusSocket, encodeFrame(Opcode::kPong, true, payload, true));
	};
	while (readMessage(link.janusSocket, text, pong)) {
		const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
		if (!script.onFromJanus || script.onFromJanus(link, message, text) == Verdict::kForward) {
			if (!link.toClient(text)) {
				break;
			}
		}
	}
	// Janus went: so does the client's connection, as with Janus itself.
	link.shutdown();
}

std::string answerTo(const nlohmann::json &request, nlohmann::json fields)
{
	if (request.is_object()) {
		for (const char *key : {"transaction", "session_id"}) {
			if (request.contains(key) && !fields.contains(key)) {
				fields[key] = request[key];
			}
		}
	}
	return fields.dump();
}

int64_t residentBytes()
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.rfind("VmRSS:", 0) == 0) {
			std::istringstream fields(line.substr(6));
			int64_t kilobytes = 0;
			fields >> kilobytes;
			return kilobytes * 1024;
		}
	}
	return -1;
}

} // namespace qxtest
