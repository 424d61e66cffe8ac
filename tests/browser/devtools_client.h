#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

typedef struct _GMainContext GMainContext;
typedef struct _SoupSession SoupSession;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace qxbrowser {

// A client of the Chrome DevTools protocol on one page target, over libsoup's WebSocket.
//
// Synchronous and single-threaded: every call runs a GLib main context of the client's own
// until its answer (or the deadline) comes, so nothing happens behind the caller's back.
// Failures (no connection, an error answer, a missed deadline, an exception in the page)
// throw DevToolsError.
class DevToolsClient {
public:
	// Connects to the first page target of the browser whose DevTools HTTP endpoint is at
	// 127.0.0.1:`port`.
	DevToolsClient(int port, std::chrono::milliseconds deadline);
	~DevToolsClient();

	DevToolsClient(const DevToolsClient &) = delete;
	DevToolsClient &operator=(const DevToolsClient &) = delete;

	// Sends `method` with `params` and returns the answer's result.
	nlohmann::json call(const std::string &method, const nlohmann::json &params = nlohmann::json::object(),
			    std::chrono::milliseconds deadline = std::chrono::seconds(30));

	// The value of a JavaScript expression in the page (a promise is awaited), as JSON.
	nlohmann::json evaluate(const std::string &expression,
				std::chrono::milliseconds deadline = std::chrono::seconds(30));

private:
	// Closes the connection and lets go of libsoup's objects; the context stays.
	void release();
	void receive(const std::string &text);
	// Runs the context until `done` says yes or the deadline passes; false on the deadline.
	template <typename Done> bool runUntil(Done done, std::chrono::milliseconds deadline);

	struct ContextRelease {
		void operator()(GMainContext *released) const;
	};
	std::unique_ptr<GMainContext, ContextRelease> context;
	SoupSession *session = nullptr;
	SoupWebsocketConnection *socket = nullptr;
	bool closed = false;
	int nextId = 1;
	std::map<int, nlohmann::json> answers;
};

class DevToolsError : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

} // namespace qxbrowser
