/*
 * Starts small shell scripts through HostProcess and checks what it reports about them: captured
 * output, exit code, ending signal or a failed start. Each test runs its child in a temporary
 * directory of its own.
 */
#include "../support/host_process.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using qxe2e::HostProcess;

TEST(HostProcessTest, CapturesOutputAndExitCodeInItsDirectory)
{
	const qxe2e::TempDir dir;
	// One script covers the working directory, the added environment variable, the error stream
	// and a non-zero exit code.
	HostProcess child("/bin/sh", {"-c", "pwd; echo \"$QX_E2E_PROBE\"; echo oops >&2; exit 3"}, dir.path().string(),
			  {{"QX_E2E_PROBE", "probe value"}});
	ASSERT_TRUE(child.started());
	EXPECT_EQ(child.wait(), 3);
	EXPECT_EQ(child.standardOutput(), dir.path().string() + "\nprobe value\n");
	EXPECT_EQ(child.standardError(), "oops\n");
	EXPECT_EQ(child.outputLines("probe"), std::vector<std::string>{"probe value"});
}

TEST(HostProcessTest, WaitsForOutputThenSignals)
{
	const qxe2e::TempDir dir;
	HostProcess child("/bin/sh", {"-c", "trap 'echo stopping; exit 0' INT; echo ready; while :; do read x; done"},
			  dir.path().string());
	// The script sets its trap before it prints, so seeing "ready" proves that SIGINT will run the
	// trap and not just end the shell.
	ASSERT_TRUE(child.waitForOutput("ready"));
	EXPECT_FALSE(child.waitForOutput("never printed", std::chrono::seconds(0)));
	child.sendSignal(SIGINT);
	// `read` from /dev/null returns at once, so the loop spins until the trap runs.
	EXPECT_EQ(child.wait(), 0);
	EXPECT_NE(child.standardOutput().find("stopping"), std::string::npos);
}

TEST(HostProcessTest, OutputIsCompleteAlthoughAProcessItLeftHoldsThePipe)
{
	const qxe2e::TempDir dir;
	// The background sleep inherits the output pipe and keeps it open after the shell has exited.
	HostProcess child("/bin/sh", {"-c", "sleep 5 & echo parent done"}, dir.path().string());
	EXPECT_EQ(child.wait(), 0);
	EXPECT_EQ(child.standardOutput(), "parent done\n");
}

TEST(HostProcessTest, ReportsTheSignalThatEndedTheChild)
{
	const qxe2e::TempDir dir;
	HostProcess child("/bin/sh", {"-c", "kill -TERM $$"}, dir.path().string());
	// A negative result is a signal number, which keeps it apart from exit codes, as those are
	// never negative.
	EXPECT_EQ(child.wait(), -SIGTERM);
}

TEST(HostProcessTest, MissingProgramOrDirectoryIsNotStarted)
{
	const qxe2e::TempDir dir;
	HostProcess noProgram(dir.file("no-such-program"), {}, dir.path().string());
	EXPECT_FALSE(noProgram.started());
	EXPECT_EQ(noProgram.wait(), qxe2e::kNotStarted);
	HostProcess noDirectory("/bin/true", {}, dir.file("no-such-directory"));
	EXPECT_FALSE(noDirectory.started());
}

} // namespace
