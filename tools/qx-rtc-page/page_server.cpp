/*
 * Serves a fixed table of URL paths from files on disk through libsoup. The constructor fills the
 * table and installs one handler, listen opens the socket and returns the base address, and the
 * handler then runs from the GLib main loop. A request's path is only looked up in the table and
 * never turned into a file name. Files are read anew at each request, so edits show without a
 * restart.
 */
#include "page_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qxpage {
namespace {

// `found` tells a file that cannot be opened from an empty one, since both give an empty string.
// Binary mode passes the bytes on unchanged.
std::string fileText(const std::string &file, bool &found)
{
	std::ifstream in(file, std::ios::binary);
	found = in.good();
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// With `withBody` false, as for HEAD, the headers still describe the body that a GET would have
// sent.
void reply(SoupServerMessage *message, guint status, const char *contentType, std::string body, bool withBody)
{
	soup_server_message_set_status(message, status, nullptr);
	SoupMessageHeaders *headers = soup_server_message_get_response_headers(message);
	// The page is a development tool: a reload always gets what is on disk.
	soup_message_headers_replace(headers, "Cache-Control", "no-store");
	if (withBody) {
		// libsoup sends the response after this function has returned and `body` is gone, so it
		// must take a copy.
		soup_server_message_set_response(message, contentType, SOUP_MEMORY_COPY, body.data(), body.size());
	} else {
		soup_message_headers_set_content_type(headers, contentType, nullptr);
		// No body is attached here, so the length is set by hand: HEAD for a file of 1200 bytes
		// reports 1200.
		soup_message_headers_set_content_length(headers, static_cast<goffset>(body.size()));
	}
}

} // namespace

std::vector<PageFile> viewerFiles(const std::string &viewerDir, const std::string &janusJs,
				  const std::string &adapterJs)
{
	const std::filesystem::path dir(viewerDir);
	// Lookup is by exact path, so the index page needs an entry for "/" as well as for its name.
	// The two libraries come with their own paths and are not joined to the viewer folder.
	return {
	    {"/", (dir / "index.html").string(), "text/html; charset=utf-8"},
	    {"/index.html", (dir / "index.html").string(), "text/html; charset=utf-8"},
	    {"/viewer.js", (dir / "viewer.js").string(), "text/javascript; charset=utf-8"},
	    {"/viewer.css", (dir / "viewer.css").string(), "text/css; charset=utf-8"},
	    {"/lib/janus.js", janusJs, "text/javascript; charset=utf-8"},
	    {"/lib/adapter.js", adapterJs, "text/javascript; charset=utf-8"},
	};
}

PageServer::PageServer(const std::vector<PageFile> &files) : server(soup_server_new(nullptr, nullptr))
{
	for (const PageFile &file : files) {
		routes.emplace(file.path, file);
	}
	// A null path makes this the handler for all paths, so unknown ones get the 404 written in
	// handle. libsoup keeps `this`, so the object must not move while the server lives.
	soup_server_add_handler(server, nullptr, &PageServer::handle, this, nullptr);
}

PageServer::~PageServer()
{
	// Closes the listening sockets before the reference to the server is dropped.
	soup_server_disconnect(server);
	g_object_unref(server);
}

std::string PageServer::listen(const std::string &address, uint16_t port, std::string &error)
{
	// Accepts numeric IPv4 or IPv6 addresses only; a host name such as "localhost" gives null.
	GInetAddress *inet = g_inet_address_new_from_string(address.c_str());
	if (inet == nullptr) {
		error = "not an IP address: " + address;
		return {};
	}
	GSocketAddress *socketAddress = g_inet_socket_address_new(inet, port);
	// The socket address holds its own reference to the IP address, so this one can go.
	g_object_unref(inet);
	GError *failure = nullptr;
	const gboolean listening =
	    soup_server_listen(server, socketAddress, static_cast<SoupServerListenOptions>(0), &failure);
	g_object_unref(socketAddress);
	if (!listening) {
		error = failure->message;
		g_error_free(failure);
		return {};
	}
	// Asked of the server after listening, because with port 0 the system picks the port and only
	// the server knows it. The first address is used, and the caller owns the list and its
	// entries.
	GSList *uris = soup_server_get_uris(server);
	std::string base;
	if (uris != nullptr) {
		char *text = g_uri_to_string(static_cast<GUri *>(uris->data));
		base = text;
		g_free(text);
	}
	g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
	return base;
}

void PageServer::handle(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *, gpointer self)
{
	const auto &routes = static_cast<PageServer *>(self)->routes;
	const std::string_view method = soup_server_message_get_method(message);
	// Comparing through a string_view compares the text and not the pointers.
	if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
		reply(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "GET or HEAD only\n", true);
		return;
	}
	const auto route = routes.find(std::string_view(path));
	if (route == routes.end()) {
		reply(message, SOUP_STATUS_NOT_FOUND, "text/plain", "not found\n", true);
		return;
	}
	bool found = false;
	std::string body = fileText(route->second.file, found);
	// The path is known but its file cannot be opened. Naming the file tells this 404 apart from
	// the one for an unknown path.
	if (!found) {
		reply(message, SOUP_STATUS_NOT_FOUND, "text/plain",
		      "missing on this machine: " + route->second.file + "\n", true);
		return;
	}
	// The file is read for HEAD as well, because reply takes the content length from it.
	reply(message, SOUP_STATUS_OK, route->second.contentType.c_str(), std::move(body), method == SOUP_METHOD_GET);
}

} // namespace qxpage
