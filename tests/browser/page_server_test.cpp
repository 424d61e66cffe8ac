// qx-rtc-page as a user runs it: the address it prints, the files it serves under their fixed
// paths, and what it refuses. Runs inside a sandbox's network namespace.

#include "host_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <libsoup/soup.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using qxe2e::HostProcess;

constexpr auto kBound = 30s;

std::string fileText(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

struct Answer {
	guint status = 0;
	std::string contentType;
	std::string contentLength;
	std::string body;
};

class PageServerTest : public testing::Test {
protected:
	void TearDown() override
	{
		if (session != nullptr) {
			g_object_unref(session);
		}
	}

	// Starts qx-rtc-page with `arguments` and returns the address it prints.
	std::string start(const std::vector<std::string> &arguments)
	{
		server = std::make_unique<HostProcess>(QX_BROWSER_PAGE_SERVER, arguments, dir.path().string());
		EXPECT_TRUE(server->waitForOutput("\n", kBound)) << server->standardError();
		const std::string out = server->standardOutput();
		EXPECT_EQ(out.rfind("page=", 0), 0u) << out;
		return out.substr(5, out.find('\n') - 5);
	}

	Answer request(const char *method, const std::string &url)
	{
		if (session == nullptr) {
			// No proxy: everything is on this machine (and GIO's resolver would look one up on a thread).
			session = soup_session_new_with_options("proxy-resolver", nullptr, nullptr);
		}
		SoupMessage *message = soup_message_new(method, url.c_str());
		GError *error = nullptr;
		GBytes *body = soup_session_send_and_read(session, message, nullptr, &error);
		Answer answer;
		answer.status = soup_message_get_status(message);
		SoupMessageHeaders *headers = soup_message_get_response_headers(message);
		const char *type = soup_message_headers_get_one(headers, "Content-Type");
		const char *length = soup_message_headers_get_one(headers, "Content-Length");
		answer.contentType = type != nullptr ? type : "";
		answer.contentLength = length != nullptr ? length : "";
		if (body != nullptr) {
			gsize size = 0;
			const auto *data = static_cast<const char *>(g_bytes_get_data(body, &size));
			answer.body.assign(data, size);
			g_bytes_unref(body);
		}
		EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
		g_clear_error(&error);
		g_object_unref(message);
		return answer;
	}

	qxe2e::TempDir dir;
	std::unique_ptr<HostProcess> server;
	SoupSession *session = nullptr;
};

// The address carries the room and Janus it was told, escaped; every fixed path serves its
// file whole, with its type; HEAD gives the length without the body.
TEST_F(PageServerTest, ServesThePageAndItsLibrariesUnderFixedPaths)
{
	const std::string address = start({"--port", "0", "--room", "room one/two", "--janus", "ws://127.0.0.1:2000"});
	const std::string base = address.substr(0, address.find('?'));
	EXPECT_EQ(address.substr(base.size()), "?room=room%20one%2Ftwo&janus=ws%3A%2F%2F127.0.0.1%3A2000");
	EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;

	const std::string viewer = QX_BROWSER_VIEWER_DIR;
	const struct {
		const char *path;
		std::string file;
		const char *type;
	} files[] = {
	    {"", viewer + "/index.html", "text/html"},
	    {"index.html", viewer + "/index.html", "text/html"},
	    {"viewer.js", viewer + "/viewer.js", "text/javascript"},
	    {"viewer.css", viewer + "/viewer.css", "text/css"},
	    {"lib/janus.js", QX_BROWSER_JANUS_JS, "text/javascript"},
	    {"lib/adapter.js", QX_BROWSER_ADAPTER_JS, "text/javascript"},
	};
	for (const auto &file : files) {
		SCOPED_TRACE(file.path);
		const std::string expected = fileText(file.file);
		ASSERT_FALSE(expected.empty()) << file.file;
		const Answer got = request(SOUP_METHOD_GET, base + file.path);
		EXPECT_EQ(got.status, SOUP_STATUS_OK);
		EXPECT_EQ(got.contentType.rfind(file.type, 0), 0u) << got.contentType;
		EXPECT_EQ(got.body, expected);
		const Answer head = request(SOUP_METHOD_HEAD, base + file.path);
		EXPECT_EQ(head.status, SOUP_STATUS_OK);
		EXPECT_EQ(head.contentLength, std::to_string(expected.size()));
		EXPECT_TRUE(head.body.empty());
	}

	server->sendSignal(SIGTERM);
	EXPECT_EQ(server->wait(), 0) << server->standardError();
}

// Anything but the fixed paths is not found (no file below or beside them is reachable);
// anything but GET and HEAD is refused.
TEST_F(PageServerTest, RefusesOtherPathsAndMethods)
{
	const std::string base = start({"--port", "0"});
	EXPECT_EQ(base.find('?'), std::string::npos) << base;
	for (const char *path :
	     {"viewer", "lib/", "lib/janus.min.js", "../viewer/index.html", "%2e%2e/CMakeLists.txt", "index.html/x"}) {
		SCOPED_TRACE(path);
		EXPECT_EQ(request(SOUP_METHOD_GET, base + path).status, SOUP_STATUS_NOT_FOUND);
	}
	EXPECT_EQ(request(SOUP_METHOD_POST, base).status, SOUP_STATUS_METHOD_NOT_ALLOWED);
	EXPECT_EQ(request(SOUP_METHOD_PUT, base + "viewer.js").status, SOUP_STATUS_METHOD_NOT_ALLOWED);

	server->sendSignal(SIGTERM);
	EXPECT_EQ(server->wait(), 0) << server->standardError();
}

// A usage error exits 2, an address it cannot listen on 3, each with a reason.
TEST(PageServerUsageTest, ExitsWithAReason)
{
	const qxe2e::TempDir dir;
	const struct {
		std::vector<std::string> arguments;
		int status;
		const char *says;
	} cases[] = {
	    {{"--viewer-dir", dir.file("missing")}, 2, "--viewer-dir"},
	    {{"--port", "70000"}, 2, "--port"},
	    {{"--address", "not-an-address", "--port", "0"}, 3, "not an IP address"},
	    {{"--address", "192.0.2.1", "--port", "0"}, 3, "cannot listen"},
	};
	for (const auto &usage : cases) {
		SCOPED_TRACE(usage.says);
		HostProcess page(QX_BROWSER_PAGE_SERVER, usage.arguments, dir.path().string());
		EXPECT_EQ(page.wait(kBound), usage.status);
		EXPECT_NE(page.standardError().find(usage.says), std::string::npos) << page.standardError();
		EXPECT_EQ(page.standardOutput().find("page="), std::string::npos);
	}
}

} // namespace
