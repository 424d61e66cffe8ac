// qx-rtc-page: serves the viewer page beside a Janus and prints the address to open.

#include "page_server.h"

#include <CLI/CLI.hpp>

#include <glib-unix.h>

#include <csignal>
#include <iostream>
#include <string>

namespace {

// The initial values are the defaults shown in the help text. The default address accepts
// connections from this machine alone. An empty room or janus is left out of the printed address.
struct PageOptions {
	std::string address = "127.0.0.1";
	uint16_t port = 8080;
	std::string room;
	std::string janus;
	std::string viewerDir = QX_PAGE_VIEWER_DIR;
	std::string janusJs = QX_PAGE_JANUS_JS;
	std::string adapterJs = QX_PAGE_ADAPTER_JS;
};

// Percent-encodes everything but letters, digits and - . _ ~, so a value cannot break up the
// query: "a b&c" becomes "a%20b%26c". GLib allocates the text, so it is copied and then freed.
std::string escaped(const std::string &value)
{
	char *text = g_uri_escape_string(value.c_str(), nullptr, FALSE);
	std::string result(text);
	g_free(text);
	return result;
}

// The page's address with the room and Janus it is told, when given.
std::string pageAddress(const std::string &base, const PageOptions &options)
{
	std::string query;
	if (!options.room.empty()) {
		query += "room=" + escaped(options.room);
	}
	if (!options.janus.empty()) {
		// The separator is needed only after a room: both values give room=1&janus=ws%3A%2F%2Fh, a
		// Janus alone gives janus=ws%3A%2F%2Fh.
		query += (query.empty() ? "" : "&") + std::string("janus=") + escaped(options.janus);
	}
	return query.empty() ? base : base + "?" + query;
}

// GLib calls this from the main loop and not inside the signal handler, so ordinary GLib calls are
// allowed here.
gboolean quit(gpointer loop)
{
	g_main_loop_quit(static_cast<GMainLoop *>(loop));
	return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv)
{
	PageOptions options;
	CLI::App app("Serves the viewer page (tools/qx-rtc-page/site/) with Debian's janus.js and adapter.js, and prints the "
		     "address to open in a browser. Runs until Ctrl-C or SIGTERM.",
		     "qx-rtc-page");
	app.add_option("--address", options.address, "IP address to listen on")->capture_default_str();
	app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")->capture_default_str();
	app.add_option("--room", options.room, "Room to put into the printed address");
	app.add_option("--janus", options.janus,
		       "Janus WebSocket address to put into the printed address (the page's default: "
		       "ws://<the page's host>:2000)");
	// The existence checks apply to values given on the command line. A missing default file shows
	// up later, as a 404 when it is requested.
	app.add_option("--viewer-dir", options.viewerDir, "Folder of index.html, viewer.js and viewer.css")
	    ->check(CLI::ExistingDirectory)
	    ->capture_default_str();
	app.add_option("--janus-js", options.janusJs, "janus.js to serve as /lib/janus.js")
	    ->check(CLI::ExistingFile)
	    ->capture_default_str();
	app.add_option("--adapter-js", options.adapterJs, "adapter.js to serve as /lib/adapter.js")
	    ->check(CLI::ExistingFile)
	    ->capture_default_str();
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// CLI11 reports --help as a ParseError too, with exit code 0. Its various error codes all
		// become 2, which keeps them apart from the 3 of a failed listen.
		return app.exit(e) == 0 ? 0 : 2;
	}

	qxpage::PageServer server(qxpage::viewerFiles(options.viewerDir, options.janusJs, options.adapterJs));
	std::string error;
	const std::string base = server.listen(options.address, options.port, error);
	if (base.empty()) {
		std::cerr << "qx-rtc-page: cannot listen on " << options.address << " port " << options.port << ": "
			  << error << std::endl;
		return 3;
	}
	// std::endl flushes, so a script reading through a pipe gets the address before the loop
	// blocks.
	std::cout << "page=" << pageAddress(base, options) << std::endl;

	// The socket is already listening, but requests are answered only while this loop runs on the
	// default context.
	GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
	g_unix_signal_add(SIGINT, quit, loop);
	g_unix_signal_add(SIGTERM, quit, loop);
	g_main_loop_run(loop);
	g_main_loop_unref(loop);
	return 0;
}
