/*
 * Works a browser tab through the DevTools client it is given. The page is read by evaluating
 * JavaScript in it and turning the JSON answer into C++ values, while navigation, mouse input and
 * screenshots are protocol calls of their own. Pixels and the PNG arrive as base64 text and share
 * one decoder.
 */
#include "viewer_page.h"

#include "frame_counter_pattern.h"

#include <glib.h>

#include <thread>

namespace qxbrowser {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::string decodeBase64(const std::string &text)
{
	gsize size = 0;
	guchar *bytes = g_base64_decode(text.c_str(), &size);
	// Built from the reported size, since binary data may hold zero bytes.
	std::string decoded(reinterpret_cast<const char *>(bytes), size);
	g_free(bytes);
	return decoded;
}

} // namespace

void ViewerPage::open(const std::string &url)
{
	client.call("Page.navigate", {{"url", url}});
}

nlohmann::json ViewerPage::state()
{
	return client.evaluate("window.qxViewer ? window.qxViewer.state : null");
}

bool ViewerPage::waitUntil(const std::string &condition, std::chrono::seconds bound)
{
	// The catch turns a missing window.qxViewer into false, so waiting may start before the page
	// is set up; !! makes the result a real boolean for the comparison below.
	const std::string expression = "(() => { try { const s = window.qxViewer.state; return !!(" + condition +
				       "); } catch (e) { return false; } })()";
	const auto end = Clock::now() + bound;
	for (;;) {
		if (client.evaluate(expression) == true) {
			return true;
		}
		// Checked after the condition, so even a zero bound evaluates it once.
		if (Clock::now() >= end) {
			return false;
		}
		std::this_thread::sleep_for(kPollInterval);
	}
}

std::optional<ViewerPage::Picture> ViewerPage::readPicture()
{
	const nlohmann::json reading = client.evaluate("window.qxViewer.readPicture()");
	if (!reading.is_object()) {
		return std::nullopt;
	}
	Picture picture;
	picture.width = reading["width"].get<uint32_t>();
	picture.height = reading["height"].get<uint32_t>();
	const std::string luma = decodeBase64(reading["luma"].get<std::string>());
	const qxhost::FrameCounterPattern pattern(picture.width, picture.height);
	// The luma must be one byte per pixel without padding, and the pattern must keep the picture's
	// exact size; otherwise the counter stays empty.
	if (luma.size() == static_cast<size_t>(picture.width) * picture.height && pattern.width() == picture.width &&
	    pattern.height() == picture.height) {
		picture.counter = pattern.decode(reinterpret_cast<const uint8_t *>(luma.data()), picture.width);
	}
	return picture;
}

bool ViewerPage::click(const std::string &selector)
{
	// dump() quotes and escapes the selector into a JavaScript string literal.
	const nlohmann::json box =
	    client.evaluate("(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
			    "); if (!e) { return null; } const r = e.getBoundingClientRect(); "
			    "return r.width > 0 && r.height > 0 ? "
			    "{ x: r.left + r.width / 2, y: r.top + r.height / 2 } : null; })()");
	if (!box.is_object()) {
		return false;
	}
	for (const char *type : {"mousePressed", "mouseReleased"}) {
		client.call("Input.dispatchMouseEvent",
			    {{"type", type}, {"x", box["x"]}, {"y", box["y"]}, {"button", "left"}, {"clickCount", 1}});
	}
	return true;
}

std::string ViewerPage::screenshot()
{
	return decodeBase64(client.call("Page.captureScreenshot", {{"format", "png"}})["data"].get<std::string>());
}

} // namespace qxbrowser
