// qx-rtc-host on the Janus client library when things go wrong: no Janus, a room whose pin
// the output does not give, Janus killed while publishing; and repeated starts on one output.

#include <csignal>

#include "client_support.h"
#include "e2e_fixture.h"

namespace qxjanuse2e {
namespace {

// The module's warning for a failed step, as -v echoes libobs's log.
bool warned(const qxe2e::HostProcess &host, const std::string &step)
{
	return host.standardError().find("rtc-output " + step + " failed: ") != std::string::npos;
}

// Run in a sandbox without Janus.
TEST_F(JanusE2eTest, NoJanusFailsTheLoginWithStatus4)
{
	const auto host = startHost("e2e-nojanus", {"-v", "--duration", "10"}, {{"QX_RTC_STEP_TIMEOUT_MS", "2000"}});
	EXPECT_EQ(host->wait(), 1) << diagnostics(*host);
	const std::vector<std::string> statuses = host->outputLines("status=");
	ASSERT_EQ(statuses.size(), 1u) << diagnostics(*host);
	EXPECT_EQ(fields(statuses[0]).at("status"), "4");
	EXPECT_TRUE(warned(*host, "login")) << diagnostics(*host);
	EXPECT_EQ(firstLine(*host, "cycle 1/1 result=").at("reason"), "status-4");
}

TEST_F(JanusE2eTest, ARoomWithAnotherPinRefusesTheJoinWithStatus4)
{
	const std::string room = "e2e-pinned";
	qxtest::JanusProbe probe;
	ASSERT_TRUE(probe.open());
	ASSERT_TRUE(probe.request({{"request", "create"}, {"room", room}, {"pin", "the-room-pin"}}).ok());
	const auto host = startHost(room, {"-v", "--duration", "10"}, {{"QX_RTC_STEP_TIMEOUT_MS", "5000"}});
	EXPECT_EQ(host->wait(), 1) << diagnostics(*host);
	const std::vector<std::string> statuses = host->outputLines("status=");
	ASSERT_EQ(statuses.size(), 1u) << diagnostics(*host);
	EXPECT_EQ(fields(statuses[0]).at("status"), "4");
	EXPECT_TRUE(warned(*host, "join")) << diagnostics(*host);
	EXPECT_EQ(probe.publishers(room), 0);
}

// Run alone in its sandbox: it kills that sandbox's Janus.
TEST_F(JanusE2eTest, JanusKilledWhilePublishingLeavesTheHostUpAndItsStopReturns)
{
	const std::string janusPid = qxtest::environmentOr("QX_JANUS_PID", "");
	ASSERT_FALSE(janusPid.empty());
	const auto host = startHost("e2e-killed", {"--duration", "5"});
	ASSERT_TRUE(host->waitForOutput("status=2")) << diagnostics(*host);
	ASSERT_TRUE(host->waitForOutput("progress t=1s")) << diagnostics(*host);
	ASSERT_EQ(::kill(std::stoi(janusPid), SIGKILL), 0);
	// The host publishes on into the void until its duration is over, then stops the output.
	const int exitCode = host->wait();
	EXPECT_TRUE(exitCode == 0 || exitCode == 1) << exitCode << "\n" << diagnostics(*host);
	EXPECT_EQ(host->outputLines("cycle 1/1 result=").size(), 1u) << diagnostics(*host);
	EXPECT_EQ(host->outputLines("result=").size(), 1u) << diagnostics(*host);
}

TEST_F(JanusE2eTest, ThreeStartsOnOneOutputEachPublish)
{
	const std::string room = "e2e-cycles";
	const auto host = startHost(room, {"--cycles", "3", "--duration", "2"});
	EXPECT_EQ(host->wait(), 0) << diagnostics(*host);
	const std::vector<std::string> statuses = host->outputLines("status=");
	ASSERT_EQ(statuses.size(), 3u) << diagnostics(*host);
	for (const std::string &line : statuses) {
		EXPECT_EQ(fields(line).at("status"), "2") << line;
		EXPECT_EQ(fields(line).at("conferenceid"), room) << line;
	}
	for (const char *cycle : {"cycle 1/3 result=", "cycle 2/3 result=", "cycle 3/3 result="}) {
		EXPECT_EQ(firstLine(*host, cycle).at("result"), "ok") << cycle << "\n" << diagnostics(*host);
	}
	qxtest::JanusProbe probe;
	ASSERT_TRUE(probe.open());
	EXPECT_EQ(probe.publishers(room), 0);
}

} // namespace
} // namespace qxjanuse2e
