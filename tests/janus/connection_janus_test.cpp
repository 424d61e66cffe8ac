// The Janus connection against the sandbox's real Janus: its probe is answered before and
// after a session exists, and a frozen Janus (SIGSTOP) is told as silence and its thaw as
// its end.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "connection_input.h"
#include "connection_support.h"

namespace {

using qxrtc_janus::ConnectionInput;
using qxrtc_janus::JanusConnection;
using qxrtc_janus::Reply;
using namespace std::chrono_literals;

std::string variable(const char *name)
{
	const char *value = std::getenv(name);
	return value ? value : "";
}

TEST(ConnectionJanusTest, JanusAnswersTheProbeAndAFrozenJanusIsToldAsSilence)
{
	const std::string pid = variable("QX_JANUS_PID");
	ASSERT_FALSE(pid.empty()) << "runs inside scripts/janus-sandbox.sh with a Janus";
	qxtest::TestContext context;
	qxtest::EventLog log;
	JanusConnection connection(context.get(), log.events());
	ConnectionInput::setProbeTimings(connection, 200ms, 500ms, 60s);
	std::optional<Reply> opened;
	connection.connect("ws://" + variable("QX_JANUS_HOST") + ":" + variable("QX_JANUS_WS_PORT") + "/",
			   [&](const Reply &reply) { opened = reply; });
	ASSERT_TRUE(context.runUntil([&] { return opened.has_value(); }));
	ASSERT_TRUE(opened->ok()) << opened->errorText;

	// Pings without a session, keepalives with one: each answered, so no silence.
	context.runFor(1500ms);
	std::optional<Reply> created;
	connection.createSession([&](const Reply &reply) { created = reply; });
	ASSERT_TRUE(context.runUntil([&] { return created.has_value(); }));
	ASSERT_TRUE(created->ok()) << created->errorText;
	context.runFor(1500ms);
	EXPECT_TRUE(log.lines.empty()) << log.lines[0];

	const pid_t janus = static_cast<pid_t>(std::stol(pid));
	ASSERT_EQ(::kill(janus, SIGSTOP), 0);
	const bool silent = context.runUntil([&] { return log.has("silent"); }, 5s);
	ASSERT_EQ(::kill(janus, SIGCONT), 0);
	ASSERT_TRUE(silent);
	ASSERT_TRUE(context.runUntil([&] { return log.has("heard"); }));
	EXPECT_EQ(log.lines, (std::vector<std::string>{"silent", "heard"}));
	EXPECT_TRUE(connection.connected());

	std::optional<Reply> destroyed;
	connection.destroySession([&](const Reply &reply) { destroyed = reply; });
	ASSERT_TRUE(context.runUntil([&] { return destroyed.has_value(); }));
	EXPECT_TRUE(destroyed->ok()) << destroyed->errorText;
	context.runFor(1000ms);
	EXPECT_EQ(log.lines.size(), 2u) << "no timeout after the session's destruction: " << log.lines.back();
}

} // namespace
