// The library and the host over a link that fails the way networks do, against the sandbox's
// real Janus: a Janus that freezes (SIGSTOP) or a network that drops every packet without a
// word (nftables in the sandbox, scripts/janus-sandbox.sh --fault) is noticed as an
// interruption within the connection's silence bound, restored when it ends, and fails the
// run once it outlasts the step timeout; behind a filter that lets Janus reach the peer only
// on paths the peer opened (as a NAT does) publishing still comes up.

#include <csignal>
#include <cstdlib>

#include "client_fixture.h"
#include "e2e_fixture.h"
#include "scripted_janus.h"

namespace qxtest {
namespace {

using Clock = std::chrono::steady_clock;

// How soon a silent Janus is noticed (janus_connection.h), and a margin for the room's
// notification to reach its observer on a loaded machine.
constexpr std::chrono::seconds kNoticeBound = qxrtc_janus::JanusConnection::kKeepalivePeriod +
					      qxrtc_janus::JanusConnection::kAnswerDeadline + std::chrono::seconds(4);

// Puts one of the sandbox's faults on its links ("none" lifts it).
bool putFault(const std::string &fault)
{
	const std::string sandbox = environmentOr("QX_JANUS_SANDBOX", "");
	return !sandbox.empty() && std::system(("bash '" + sandbox + "' --fault " + fault).c_str()) == 0;
}

bool signalJanus(int signal)
{
	const std::string pid = environmentOr("QX_JANUS_PID", "");
	return !pid.empty() && ::kill(std::stoi(pid), signal) == 0;
}

struct LinkFault {
	const char *name;
	bool (*begin)();
	bool (*end)();
};

const LinkFault kFaults[] = {
    {"Freeze", [] { return signalJanus(SIGSTOP); }, [] { return signalJanus(SIGCONT); }},
    {"BlackHole", [] { return putFault("black-hole"); }, [] { return putFault("none"); }},
};

std::string faultName(const ::testing::TestParamInfo<LinkFault> &fault)
{
	return fault.param.name;
}

// One publishing room of the library, its media pushed, until the test ends it.
class Publishing {
public:
	Publishing(qxrtc::IRtcClient &client, qxrtc::CountedRef<qxrtc::IRoom> joined)
	    : room(std::move(joined)), stream(client.createLocalStream()), pusher(stream)
	{
		room->setObserver(&observer);
		before = janusStats();
		room->join({}, {});
		room->startPublishing();
	}
	~Publishing()
	{
		pusher.stop();
		room->setObserver(nullptr);
	}

	// The join answered and Janus has the PeerConnection up.
	bool up(std::chrono::milliseconds bound)
	{
		if (!observer.heard.waitFor("join-success", 1, bound)) {
			return false;
		}
		const auto deadline = Clock::now() + bound;
		while (janusStats().webrtcUps <= before.webrtcUps && Clock::now() < deadline) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return janusStats().webrtcUps > before.webrtcUps;
	}

	bool leave()
	{
		room->leave(true);
		return observer.heard.waitFor("leave-success");
	}

	qxrtc::CountedRef<qxrtc::IRoom> room;
	qxrtc::CountedRef<qxrtc::ILocalStream> stream;
	MediaPusher pusher;
	RoomObserver observer;
	QxrtcJanusStats before{};
};

class JanusLinkFaultTest : public JanusClientTest, public ::testing::WithParamInterface<LinkFault> {
protected:
	void TearDown() override
	{
		// Whatever failed, the sandbox's Janus and links are left as they were.
		GetParam().end();
		JanusClientTest::TearDown();
	}
};

TEST_P(JanusLinkFaultTest, SilenceIsAnInterruptionAndItsEndARestoration)
{
	ASSERT_TRUE(login());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
	ASSERT_TRUE(room);
	Publishing publishing(*client, std::move(room));
	ASSERT_TRUE(publishing.up(kWaitBound)) << logText();

	const Clock::time_point faulted = Clock::now();
	ASSERT_TRUE(GetParam().begin());
	ASSERT_TRUE(publishing.observer.heard.waitFor("interrupted", 1, kNoticeBound)) << logText();
	std::printf("interrupted %lld ms after the fault began\n",
		    static_cast<long long>(
			std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - faulted).count()));
	EXPECT_EQ(publishing.observer.heard.count("restored"), 0);

	ASSERT_TRUE(GetParam().end());
	EXPECT_TRUE(publishing.observer.heard.waitFor("restored")) << logText();
	EXPECT_TRUE(publishing.leave());
	EXPECT_EQ(publishing.observer.heard.count("join-failed"), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, JanusLinkFaultTest, ::testing::ValuesIn(kFaults), faultName);

using JanusNatTest = JanusClientTest;

// Janus's answer carries no candidates (full_trickle in the sandbox's janus.jcfg) and its own
// checks towards the peer are dropped: the peer must take Janus's trickled candidates and
// open the path itself.
TEST_F(JanusNatTest, PublishesWhenJanusReachesThePeerOnlyOnPathsThePeerOpened)
{
	ASSERT_TRUE(putFault("nat"));
	ASSERT_TRUE(login());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
	ASSERT_TRUE(room);
	{
		Publishing publishing(*client, std::move(room));
		// A guard against a hang: without Janus's candidates the PeerConnection never comes up.
		ASSERT_TRUE(publishing.up(std::chrono::seconds(15))) << logText();
		const auto deadline = Clock::now() + std::chrono::seconds(15);
		while (janusStats().mediaReceiving < publishing.before.mediaReceiving + 2 && Clock::now() < deadline) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		EXPECT_GE(janusStats().mediaReceiving, publishing.before.mediaReceiving + 2);
		std::printf("webrtcup %lld ms after the start of publishing\n",
			    static_cast<long long>(janusStats().lastWebrtcUpMs));
		EXPECT_EQ(publishing.observer.heard.count("interrupted"), 0);
		EXPECT_TRUE(publishing.leave());
	}
	std::fflush(stdout);
	// What the filter dropped of Janus's own attempts, for the reader.
	std::system("nft list table inet qx_fault | grep -o 'packets [0-9]*'");
	EXPECT_TRUE(putFault("none"));
}

// The filter's premise: with Janus's trickled candidates withheld from the peer (a scripted
// Janus in front of the sandbox's drops them), no path opens and no PeerConnection comes up.
TEST_F(JanusNatTest, WithJanusCandidatesWithheldNoPathOpens)
{
	ASSERT_TRUE(putFault("nat"));
	std::atomic<int> withheld{0};
	Script script;
	script.onFromJanus = [&withheld](Link &, const nlohmann::json &message, const std::string &) {
		if (message.is_object() && message.value("janus", "") == "trickle") {
			++withheld;
			return Verdict::kDrop;
		}
		return Verdict::kForward;
	};
	ScriptedJanus janus(std::move(script));
	ASSERT_GT(janus.port(), 0);
	config = clientConfig(&clientObserver, logPath, static_cast<int16_t>(janus.port()));
	ASSERT_EQ(client->initialize(&config), 0);
	ASSERT_TRUE(login());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
	ASSERT_TRUE(room);
	{
		Publishing publishing(*client, std::move(room));
		EXPECT_FALSE(publishing.up(std::chrono::seconds(10))) << logText();
		EXPECT_EQ(janusStats().webrtcUps, publishing.before.webrtcUps);
		EXPECT_GT(withheld.load(), 0);
		EXPECT_TRUE(publishing.leave());
	}
	EXPECT_TRUE(putFault("none"));
}

} // namespace
} // namespace qxtest

namespace qxjanuse2e {
namespace {

class JanusHostFaultTest : public JanusE2eTest, public ::testing::WithParamInterface<qxtest::LinkFault> {
protected:
	void TearDown() override { GetParam().end(); }

	// Waits until the host's log (its standard error, with -v) has `text`.
	static bool logged(const qxe2e::HostProcess &host, const std::string &text, std::chrono::seconds bound)
	{
		const auto deadline = qxtest::Clock::now() + bound;
		while (host.standardError().find(text) == std::string::npos) {
			if (qxtest::Clock::now() >= deadline) {
				return false;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		return true;
	}
};

// With the default step timeout, a fault that the test lifts once the module says the
// connection was interrupted ends in the module's restoration; the run goes on publishing.
TEST_P(JanusHostFaultTest, ALinkSilentShorterThanTheStepTimeoutIsRestored)
{
	const auto host = startHost("e2e-fault-" + std::string(GetParam().name), {"-v", "--duration", "30"});
	ASSERT_TRUE(host->waitForOutput("status=2")) << diagnostics(*host);
	ASSERT_TRUE(host->waitForOutput("progress t=1s")) << diagnostics(*host);
	ASSERT_TRUE(GetParam().begin());
	const auto bound = std::chrono::duration_cast<std::chrono::seconds>(qxtest::kNoticeBound);
	ASSERT_TRUE(logged(*host, "rtc-output connection interrupted in room", bound)) << diagnostics(*host);
	ASSERT_TRUE(GetParam().end());
	EXPECT_TRUE(logged(*host, "rtc-output connection restored in room", std::chrono::seconds(15)))
	    << diagnostics(*host);
	EXPECT_EQ(host->wait(), 0) << diagnostics(*host);
	const std::vector<std::string> statuses = host->outputLines("status=");
	ASSERT_EQ(statuses.size(), 1u) << diagnostics(*host);
	EXPECT_EQ(fields(statuses[0]).at("status"), "2");
}

// The whole chain: the module waits QX_RTC_STEP_TIMEOUT_MS for a restoration, then fails the
// run with status 4, once.
TEST_P(JanusHostFaultTest, ALinkSilentPastTheStepTimeoutFailsTheRunWithStatus4)
{
	constexpr int kStepTimeoutMs = 8000;
	const auto host = startHost("e2e-fault-" + std::string(GetParam().name), {"-v", "--duration", "90"},
				    {{"QX_RTC_STEP_TIMEOUT_MS", std::to_string(kStepTimeoutMs)}});
	ASSERT_TRUE(host->waitForOutput("status=2")) << diagnostics(*host);
	ASSERT_TRUE(host->waitForOutput("progress t=1s")) << diagnostics(*host);
	const qxtest::Clock::time_point faulted = qxtest::Clock::now();
	ASSERT_TRUE(GetParam().begin());
	const auto bound = std::chrono::duration_cast<std::chrono::seconds>(
	    qxtest::kNoticeBound + std::chrono::milliseconds(kStepTimeoutMs) + std::chrono::seconds(4));
	ASSERT_TRUE(host->waitForOutput("status=4", bound)) << diagnostics(*host);
	std::printf("status 4 %lld ms after the fault began\n",
		    static_cast<long long>(
			std::chrono::duration_cast<std::chrono::milliseconds>(qxtest::Clock::now() - faulted).count()));
	ASSERT_TRUE(GetParam().end());
	EXPECT_EQ(host->wait(), 1) << diagnostics(*host);
	const std::vector<std::string> statuses = host->outputLines("status=");
	ASSERT_EQ(statuses.size(), 2u) << diagnostics(*host);
	EXPECT_EQ(fields(statuses[0]).at("status"), "2");
	EXPECT_EQ(fields(statuses[1]).at("status"), "4");
	const std::string log = host->standardError();
	EXPECT_NE(log.find("rtc-output connection interrupted in room"), std::string::npos) << diagnostics(*host);
	EXPECT_NE(log.find("rtc-output connection failed: the connection was lost and not restored within " +
			   std::to_string(kStepTimeoutMs) + " ms"),
		  std::string::npos)
	    << diagnostics(*host);
}

INSTANTIATE_TEST_SUITE_P(HostFaults, JanusHostFaultTest, ::testing::ValuesIn(qxtest::kFaults), qxtest::faultName);

} // namespace
} // namespace qxjanuse2e
