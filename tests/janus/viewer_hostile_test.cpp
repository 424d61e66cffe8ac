// Whatever Janus sends, qx-rtc-view ends cleanly: the sandbox's Janus answers the session and
// the handles (through tests/janus/scripted_janus.h), while the script answers the viewer's
// joins itself with something no Janus should send - fields of the wrong type, texts of
// control characters and megabytes, an offer that is no SDP. Each case ends in the reason it
// names, with exit status 1 (nothing received), every line of the viewer's output one short
// line, and no sanitizer report.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "host_process.h"
#include "scripted_janus.h"
#include "temp_dir.h"

namespace qxtest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char *kRoom = "viewer-hostile";
constexpr const char *kPlugin = "janus.plugin.videoroom";
// The viewer's output lines: the longest is its recording's path or its ICE counts.
constexpr size_t kLineBytesBound = 1024;
// More than the connection takes in one message, and more than the viewer takes in a field.
const std::string kMegabytes(3 << 20, 'x');
const std::string kKilobyte(1024, 'x');
const std::string kLongOffer(150 * 1024, 'v');
const std::string kControls = "line one\nforged line\r\x01\x1b[2J\x7f";

// A publisher whose id the viewer can use: the script then answers the subscription.
json usablePublishers()
{
	return json::array({{{"id", "feed-1"}, {"display", "host"}}});
}

json joined(json publishers)
{
	return {{"videoroom", "joined"}, {"room", kRoom}, {"id", "viewer"}, {"publishers", std::move(publishers)}};
}

struct ViewerCase {
	const char *name;
	// The VideoRoom's data in the answer to the viewer's join of the room.
	json listenerAnswer;
	// The answer to its subscription: the plugin's data and the jsep (null: none).
	json subscriberAnswer;
	json subscriberJsep;
	const char *reason;
	// Candidates Janus trickles for the subscription before it answers, and how many of them
	// the viewer must set aside (-1: not counted).
	json trickles = json::array();
	int ignored = -1;
};

json offer(json sdp)
{
	return {{"type", "offer"}, {"sdp", std::move(sdp)}};
}

const json kAttached = {{"videoroom", "attached"}, {"room", kRoom}, {"id", "feed-1"}};

// A candidate line as Janus trickles it, of host candidate `n`.
json candidate(int n, const std::string &extra = "")
{
	return {{"sdpMid", "0"},
		{"sdpMLineIndex", 0},
		{"candidate", "candidate:" + std::to_string(n) + " 1 udp 2015363327 127.0.0.2 " +
				  std::to_string(20000 + n) + " typ host" + extra}};
}

// A hundred usable candidates, more than a subscription keeps, and five that are none.
json manyTrickles()
{
	json trickles = json::array();
	for (int n = 0; n < 100; ++n) {
		trickles.push_back(candidate(n));
	}
	trickles.push_back(candidate(100, kControls));
	trickles.push_back(candidate(101, kKilobyte));
	trickles.push_back({{"sdpMLineIndex", 0}, {"candidate", "a=candidate:1 1 udp 1 127.0.0.2 9 typ host"}});
	trickles.push_back({{"sdpMLineIndex", 0}, {"candidate", ""}});
	trickles.push_back({{"sdpMLineIndex", 0}, {"candidate", "no candidate"}});
	return trickles;
}

std::vector<ViewerCase> cases()
{
	return {
	    {"PublishersOfWrongTypes",
	     joined(json::array({5,
				 "feed",
				 json::array({1}),
				 {{"id", {{"a", 1}}}},
				 {{"id", ""}},
				 {{"id", 1.5}},
				 {{"display", "no id"}},
				 {{"id", kKilobyte}}})),
	     nullptr, nullptr, "no-publisher"},
	    {"PublishersNotAList", joined({{"id", "feed-1"}}), nullptr, nullptr, "no-publisher"},
	    {"JoinErrorOfControls",
	     {{"videoroom", "event"}, {"error_code", 433}, {"error", kControls + kKilobyte}},
	     nullptr,
	     nullptr,
	     "refused"},
	    {"JoinAnswerOfMegabytes",
	     {{"videoroom", "event"}, {"error_code", 433}, {"error", kMegabytes}},
	     nullptr,
	     nullptr,
	     "janus-gone"},
	    {"JoinErrorOfWrongTypes",
	     {{"videoroom", "event"}, {"error_code", "433"}, {"error", json::array({kControls})}},
	     nullptr,
	     nullptr,
	     "bad-answer"},
	    {"OfferWithoutJsep", joined(usablePublishers()), kAttached, nullptr, "bad-answer"},
	    // Kept until the offer: 64 of the hundred, the rest set aside; the five that are no
	    // candidates are never taken (the connection already drops them).
	    {"TricklesBeyondTheBoundAndMalformed", joined(usablePublishers()), kAttached, nullptr, "bad-answer",
	     manyTrickles(), 100 - 64},
	    {"OfferSdpOfWrongType", joined(usablePublishers()), kAttached, offer(5), "bad-answer"},
	    {"OfferJsepNotAnObject", joined(usablePublishers()), kAttached, "v=0", "bad-answer"},
	    {"OfferOverItsBound", joined(usablePublishers()), kAttached, offer(kLongOffer), "bad-answer"},
	    {"OfferThatIsNoSdp", joined(usablePublishers()), kAttached, offer(kControls), "media-failed"},
	    {"SubscriptionErrorOfControls",
	     joined(usablePublishers()),
	     {{"videoroom", "event"}, {"error_code", 428}, {"error", kControls}},
	     nullptr,
	     "refused"},
	};
}

// The script's answer to a join: a VideoRoom event of the handle, as Janus sends it.
std::string event(const json &request, const json &data, const json &jsep)
{
	json fields = {{"janus", "event"},
		       {"sender", request.value("handle_id", json())},
		       {"plugindata", {{"plugin", kPlugin}, {"data", data}}}};
	if (!jsep.is_null()) {
		fields["jsep"] = jsep;
	}
	return answerTo(request, fields);
}

class ViewerHostileJanusTest : public testing::TestWithParam<ViewerCase> {};

TEST_P(ViewerHostileJanusTest, EndsWithItsReasonAndShortLines)
{
	const ViewerCase &c = GetParam();
	Script script;
	script.onFromClient = [&c](Link &link, const json &message, const std::string &) {
		if (!message.is_object() || message.value("janus", "") != "message" || !message.contains("body") ||
		    !message["body"].is_object() || message["body"].value("request", "") != "join") {
			return Verdict::kForward;
		}
		const bool subscriber = message["body"].value("ptype", "") == "subscriber";
		if (subscriber) {
			for (const json &trickled : c.trickles) {
				link.toClient(answerTo({{"session_id", message.value("session_id", json())}},
						       {{"janus", "trickle"},
							{"sender", message.value("handle_id", json())},
							{"candidate", trickled}}));
			}
		}
		link.toClient(subscriber ? event(message, c.subscriberAnswer, c.subscriberJsep)
					 : event(message, c.listenerAnswer, nullptr));
		return Verdict::kDrop;
	};
	ScriptedJanus janus(std::move(script));

	qxe2e::TempDir dir;
	qxe2e::HostProcess viewer(QX_VIEWER_HOSTILE_VIEWER,
				  {"--url", "ws://127.0.0.1:" + std::to_string(janus.port()) + "/", "--room", kRoom,
				   "--wait", "3", "--duration", "30"},
				  dir.path().string());
	const int status = viewer.wait(60s);
	const std::string output = viewer.standardOutput();
	SCOPED_TRACE(output.substr(0, 4096) + "\nstderr:\n" + viewer.standardError().substr(0, 4096));
	EXPECT_EQ(status, 1);
	const std::vector<std::string> ends = viewer.outputLines("end reason=");
	ASSERT_EQ(ends.size(), 1u);
	EXPECT_EQ(ends.front().rfind(std::string("end reason=") + c.reason, 0), 0u) << ends.front();
	size_t start = 0;
	while (start < output.size()) {
		const size_t end = std::min(output.find('\n', start), output.size());
		const std::string line = output.substr(start, end - start);
		EXPECT_LE(line.size(), kLineBytesBound) << line.substr(0, 200);
		EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char ch) {
			return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
		})) << line.substr(0, 200);
		EXPECT_NE(line.rfind("forged line", 0), 0u) << "a line of Janus's text of its own";
		start = end + 1;
	}
	if (c.ignored >= 0) {
		const std::vector<std::string> ice = viewer.outputLines("ice ");
		ASSERT_EQ(ice.size(), 1u);
		EXPECT_NE(ice.front().find(" remote-ignored=" + std::to_string(c.ignored) + " "), std::string::npos)
		    << ice.front();
	}
	EXPECT_EQ(viewer.standardError().find("Sanitizer"), std::string::npos);
	EXPECT_EQ(viewer.standardError().find("runtime error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewerHostileJanusTest, testing::ValuesIn(cases()),
			 [](const testing::TestParamInfo<ViewerCase> &param) { return std::string(param.param.name); });

} // namespace
} // namespace qxtest
