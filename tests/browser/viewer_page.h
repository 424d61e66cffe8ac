#pragma once

#include "devtools_client.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qxbrowser {

// The viewer page (tools/qx-rtc-page/site/) in a browser tab, as a test reads it through the DevTools
// protocol: its state (window.qxViewer.state), the picture it shows, a screenshot.
class ViewerPage {
public:
	explicit ViewerPage(DevToolsClient &devtools) : client(devtools) {}

	// Navigates the tab to `url`.
	void open(const std::string &url);

	// The page's state, as JSON; null before the page has set it up.
	nlohmann::json state();

	// Waits until `condition`, a JavaScript expression on the state `s`, is true; false when
	// `bound` passed first.
	bool waitUntil(const std::string &condition, std::chrono::seconds bound);

	// The picture shown now, read from the page's canvas.
	struct Picture {
		uint32_t width = 0;
		uint32_t height = 0;
		// The test scene's frame counter; empty when the picture shows none.
		std::optional<uint32_t> counter;
	};
	// Empty before the first frame.
	std::optional<Picture> readPicture();

	// The page as the browser shows it, a PNG.
	std::string screenshot();

	// Clicks the middle of the element that `selector` finds, as a user's mouse does (a
	// gesture the browser trusts); false when no such element is shown.
	bool click(const std::string &selector);

private:
	DevToolsClient &client;
};

} // namespace qxbrowser
