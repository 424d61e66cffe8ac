#pragma once

// A WebSocket server of the tests' own that plays Janus for the library under test, with a
// script that decides where it misbehaves. Each client that connects gets a WebSocket of its
// own to the sandbox's real Janus (when one runs), and every message either way passes through
// the script, which may forward it, drop it, answer it itself, or send anything else: text of
// any shape, frames of any kind, bytes that are no frame at all. So Janus answers create,
// attach, join and publish as it does, with real media, up to the point where a case departs.
//
// Threads: the server accepts on a thread of its own; each connection has one reader thread
// per direction, and the script's hooks run on them: `onHandshake` and `onFromClient` on the
// client's reader, `onFromJanus` on Janus's. A hook runs as long as it likes (a flood) while
// that direction waits. Link's senders may be called from any thread; a send that the peer
// does not take within kSendBound fails, so no hook waits on a client that stopped reading.
// The destructor closes every socket and joins every thread; no hook runs after it returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace qxtest {

// WebSocket opcodes (RFC 6455, 5.2).
enum class Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// One client's connection: its socket, and its own WebSocket to Janus (if Janus answered).
class Link {
public:
	static constexpr std::chrono::seconds kSendBound{5};

	Link(int clientSocket, int janusSocket);
	Link(const Link &) = delete;
	Link &operator=(const Link &) = delete;
	~Link();

	// One text message in one frame to the client (unmasked, as a server sends).
	bool toClient(std::string_view text);
	// One frame of any kind to the client; `fin` false leaves a message open.
	bool toClientFrame(Opcode opcode, bool fin, std::string_view payload);
	// Bytes as they are, in place of frames (e.g. an HTTP answer to the handshake).
	bool toClientRaw(std::string_view bytes);
	// One text message to Janus (masked, as a client sends); false without Janus.
	bool toJanus(std::string_view text);
	bool hasJanus() const { return janusSocket >= 0; }

	// Ends both sockets at once (no close frame); the readers see the end.
	void shutdown();
	// The client closed its side or went (a read found the end or an error).
	bool clientGone() const { return clientEnded.load(); }

private:
	friend class ScriptedJanus;

	int clientSocket;
	int janusSocket;
	std::mutex clientWriting;
	std::mutex janusWriting;
	std::atomic<bool> clientEnded{false};
	std::thread fromClient;
	std::thread fromJanus;
};

// What a hook decides about the message it was given.
enum class Verdict { kForward, kDrop };

// A hook on one message: the message's text as it came, and its JSON (discarded, i.e.
// is_discarded(), when the text was no JSON).
using MessageHook = std::function<Verdict(Link &link, const nlohmann::json &message, const std::string &text)>;

struct Script {
	// Called with the client's HTTP upgrade request before the server answers it; returning
	// true means the hook answered (through toClientRaw) and the connection ends there.
	std::function<bool(Link &link, const std::string &request)> onHandshake;
	MessageHook onFromClient;
	MessageHook onFromJanus;
};

class ScriptedJanus {
public:
	// Listens on `address` (inside the sandbox: 127.0.0.0/8), on a port of the kernel's choice.
	// With `withJanus`, Janus is the one the sandbox names (QX_JANUS_HOST, QX_JANUS_WS_PORT),
	// when it answers; without, only the script answers.
	explicit ScriptedJanus(Script script, const std::string &address = "127.0.0.1", bool withJanus = true);
	ScriptedJanus(const ScriptedJanus &) = delete;
	ScriptedJanus &operator=(const ScriptedJanus &) = delete;
	~ScriptedJanus();

	int port() const { return listenPort; }
	// Clients accepted so far.
	int connections() const { return accepted.load(); }
	// Waits until every client accepted so far has gone; false if one is still there at `bound`.
	bool waitClientsGone(std::chrono::milliseconds bound);

private:
	void acceptClients();
	void serve(Link &link);
	void pumpFromJanus(Link &link);

	Script script;
	bool withJanus;
	int listenSocket = -1;
	int listenPort = 0;
	std::atomic<bool> stopping{false};
	std::atomic<int> accepted{0};
	std::mutex linksMutex;
	std::list<std::unique_ptr<Link>> links;
	std::thread acceptor;
};

// The answer Janus gives `request` (its "transaction" and "session_id" copied) with `fields`
// added, as text.
std::string answerTo(const nlohmann::json &request, nlohmann::json fields);

// The process's resident memory, in bytes (VmRSS of /proc/self/status).
int64_t residentBytes();

} // namespace qxtest
