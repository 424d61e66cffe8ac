#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qxpage {

// A file that the server answers with under a fixed path.
struct PageFile {
	std::string path; // as requested, e.g. "/lib/janus.js"
	std::string file; // on disk
	std::string contentType;
};

// The viewer page under its fixed paths: "/" (index.html), "/viewer.js" and "/viewer.css"
// from `viewerDir`, and the libraries it loads, "/lib/janus.js" and "/lib/adapter.js".
std::vector<PageFile> viewerFiles(const std::string &viewerDir, const std::string &janusJs,
				  const std::string &adapterJs);

// An HTTP server, on the GLib main context that is the thread's default when it listens,
// that answers GET and HEAD for its fixed paths with the files' contents as they are on
// disk at that moment, and 404 for any other path.
class PageServer {
public:
	explicit PageServer(const std::vector<PageFile> &files);
	~PageServer();

	PageServer(const PageServer &) = delete;
	PageServer &operator=(const PageServer &) = delete;

	// Listens on `address` (an IP address) and `port` (0: any free one). Returns the address
	// of "/" ("http://127.0.0.1:8080/"), or an empty string with `error` set.
	std::string listen(const std::string &address, uint16_t port, std::string &error);

private:
	static void handle(SoupServer *server, SoupServerMessage *message, const char *path, GHashTable *query,
			   gpointer self);

	std::map<std::string, PageFile, std::less<>> routes;
	SoupServer *server;
};

} // namespace qxpage
