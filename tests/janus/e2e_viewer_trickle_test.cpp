// qx-rtc-view behind a NAT-like filter: UDP flows that Janus starts towards a peer are dropped
// (nftables with conntrack in the sandbox's namespace), so Janus's own connectivity checks never
// reach the viewer. With Janus's full trickle its offer carries no candidates: the viewer gets
// through only by checking the candidates Janus trickles, and must still record every frame,
// also when those candidates come before the offer.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "counter_run.h"
#include "e2e_fixture.h"
#include "frame_counter_pattern.h"
#include "room_summary.h"
#include "scripted_janus.h"
#include "y4m_reader.h"

namespace qxjanuse2e {
namespace {

using namespace std::chrono_literals;

constexpr const char *kNft = "/usr/sbin/nft";
constexpr const char *kTable = "qx_viewer_nat";

// Janus's RTP port range, from the sandbox's configuration ("first-last").
std::string janusPortRange()
{
	const char *dir = std::getenv("QX_JANUS_CONFIG_DIR");
	std::ifstream in(std::string(dir ? dir : "") + "/janus.jcfg");
	std::stringstream text;
	text << in.rdbuf();
	std::smatch found;
	const std::string config = text.str();
	return std::regex_search(config, found, std::regex(R"re(rtp_port_range\s*=\s*"(\d+-\d+)")re")) ? found[1].str()
												       : std::string();
}

class JanusViewerTrickleTest : public JanusE2eTest {
protected:
	void TearDown() override
	{
		if (filtered) {
			nft({"delete", "table", "inet", kTable});
		}
	}

	// Runs nft with `arguments`; its output, or a failure of the test.
	std::string nft(const std::vector<std::string> &arguments)
	{
		qxe2e::HostProcess run(kNft, arguments, dir.path().string());
		EXPECT_EQ(run.wait(30s), 0) << diagnostics(run);
		return run.standardOutput();
	}

	// From now on a UDP flow from Janus's ports that is new to conntrack is dropped, and
	// counted; flows the peer opened (and the publisher's, already up) pass.
	void filterJanusFlows(const std::string &ports)
	{
		const std::string rules = "table inet " + std::string(kTable) +
					  " {\n"
					  " chain output {\n"
					  "  type filter hook output priority 0; policy accept;\n"
					  "  udp sport " +
					  ports + " ct state new counter drop\n }\n}\n";
		const std::string file = dir.file("viewer-nat.nft");
		std::ofstream(file) << rules;
		nft({"-f", file});
		filtered = true;
	}

	// The packets the filter dropped so far.
	int64_t droppedByFilter()
	{
		std::smatch found;
		const std::string listing = nft({"list", "table", "inet", kTable});
		return std::regex_search(listing, found, std::regex(R"(counter packets (\d+))")) ? std::stoll(found[1])
												 : -1;
	}

	// The whole run: the host publishing for 8 s, a witness viewer, the filter, then the
	// viewer under test at `url` (empty: the sandbox's Janus), which must record every frame
	// from its first on through the trickled candidates.
	void viewBehindTheFilter(const std::string &url)
	{
		const std::string ports = janusPortRange();
		ASSERT_FALSE(ports.empty()) << "no rtp_port_range in the sandbox's janus.jcfg";
		const std::string liveId = "e2e-viewer-trickle";
		const auto host = startHost(liveId, {"--duration", "8"});
		// A first viewer, unfiltered and recording nothing, shows the publisher's media
		// flowing through Janus before the filter comes: flows already up pass it.
		qxe2e::HostProcess witness(QX_JANUS_E2E_VIEWER, {"--room", liveId, "--wait", "60", "--duration", "120"},
					   dir.path().string());
		ASSERT_TRUE(witness.waitForOutput("first-frame ")) << diagnostics(witness) << diagnostics(*host);
		ASSERT_NO_FATAL_FAILURE(filterJanusFlows(ports));

		std::vector<std::string> arguments = {"--room", liveId, "--record",   recordDir(),
						      "--wait", "60",   "--duration", "120"};
		if (!url.empty()) {
			arguments.insert(arguments.end(), {"--url", url});
		}
		qxe2e::HostProcess viewer(QX_JANUS_E2E_VIEWER, arguments, dir.path().string());
		ASSERT_EQ(host->wait(), 0) << diagnostics(*host);
		ASSERT_EQ(viewer.wait(), 0) << diagnostics(viewer);
		EXPECT_EQ(witness.wait(), 0) << diagnostics(witness);
		SCOPED_TRACE(diagnostics(viewer));
		EXPECT_EQ(firstLine(viewer, "end reason=").at("reason"), "publisher-left");
		// Janus did try flows of its own towards the viewer: the filter was in the way.
		const int64_t dropped = droppedByFilter();
		EXPECT_GT(dropped, 0);

		const std::vector<std::string> iceLines = viewer.outputLines("ice ");
		const std::string iceLine = iceLines.empty() ? std::string("no ice line") : iceLines.front();
		const Fields ice = fields(iceLine);
		EXPECT_EQ(number(ice, "remote-in-offer"), 0) << "Janus runs with full trickle here";
		EXPECT_GE(number(ice, "remote-trickled"), 1);
		EXPECT_EQ(number(ice, "remote-added"), number(ice, "remote-trickled"));
		EXPECT_EQ(number(ice, "remote-ignored"), 0);
		EXPECT_GE(number(ice, "local-trickled"), 1);

		// A counter is missing only where the host, the library or the recording counted a
		// drop.
		const Fields cycle = firstLine(*host, "cycle 1/1 result=");
		const std::string base = recordDir() + "/" + liveId;
		qxe2e::RoomSummary summary;
		std::string error;
		ASSERT_TRUE(qxe2e::readRoomSummary(base + ".json", summary, error)) << error;
		qxe2e::Y4mReader video(base + ".y4m");
		ASSERT_TRUE(video.ok()) << video.error();
		const qxhost::FrameCounterPattern pattern(kWidth, kHeight);
		std::vector<std::optional<uint32_t>> counters;
		qxe2e::Y4mFrame frame;
		while (video.next(frame)) {
			counters.push_back(pattern.decode(frame.y.data(), kWidth));
		}
		ASSERT_GE(counters.size(), 10u);
		const qxe2e::CounterRun run = expectOnlyCountedGaps(counters, cycle, summary);
		EXPECT_GT(summary.audio.accepted, 0);
		std::printf("viewer behind the filter: %lld packets of Janus's dropped; %s; %zu frames, %zu missing\n",
			    static_cast<long long>(dropped), iceLine.c_str(), counters.size(), run.missing);
	}

	bool filtered = false;
};

TEST_F(JanusViewerTrickleTest, ViewerConnectsThroughTrickledCandidatesAndRecordsEveryFrame)
{
	viewBehindTheFilter("");
}

// Janus's offer held back (by a scripted Janus in front of the viewer) until Janus has
// trickled every candidate: the viewer keeps the ones that came first and adds them once the
// offer is taken.
TEST_F(JanusViewerTrickleTest, CandidatesTrickledBeforeTheOfferAreAddedOnceItIsTaken)
{
	struct Order {
		std::mutex mutex;
		std::string heldOffer;
		bool completed = false;
		bool offerSent = false;
		int beforeOffer = 0; // trickles (the end of them included) the viewer had before the offer
	} order;
	qxtest::Script script;
	script.onFromJanus = [&order](qxtest::Link &link, const nlohmann::json &message, const std::string &text) {
		if (!message.is_object()) {
			return qxtest::Verdict::kForward;
		}
		std::lock_guard lock(order.mutex);
		const std::string kind = message.value("janus", "");
		if (kind == "event" && message.contains("jsep") && message["jsep"].is_object() &&
		    message["jsep"].value("type", "") == "offer" && !order.offerSent) {
			if (!order.completed) {
				order.heldOffer = text;
				return qxtest::Verdict::kDrop;
			}
			order.offerSent = true;
			return qxtest::Verdict::kForward;
		}
		if (kind != "trickle" || order.offerSent) {
			return qxtest::Verdict::kForward;
		}
		link.toClient(text);
		++order.beforeOffer;
		order.completed =
		    order.completed || (message.contains("candidate") && message["candidate"].is_object() &&
					message["candidate"].value("completed", false));
		if (order.completed && !order.heldOffer.empty()) {
			link.toClient(order.heldOffer);
			order.offerSent = true;
		}
		return qxtest::Verdict::kDrop;
	};
	qxtest::ScriptedJanus janus(std::move(script));
	viewBehindTheFilter("ws://127.0.0.1:" + std::to_string(janus.port()) + "/");
	std::lock_guard lock(order.mutex);
	EXPECT_TRUE(order.offerSent);
	// A candidate and the end of them, at least.
	EXPECT_GE(order.beforeOffer, 2);
}

} // namespace
} // namespace qxjanuse2e
