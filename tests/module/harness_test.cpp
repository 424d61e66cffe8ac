// The libobs harness itself: a started host logs into the capture, refuses a second libobs,
// reports what it cannot load, and leaves no display server behind.

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <obs.h>

#include "harness/obs_host.h"

namespace {

using qxharness::HostOptions;
using qxharness::LogCapture;
using qxharness::LogLine;
using qxharness::ObsHost;

TEST(ObsHarness, CapturesLinesOfEveryThreadWithTheirLevels)
{
	ObsHost host;
	LogCapture &log = host.log();
	// Marked after the host is up, so the searches below can't match a line from its startup.
	const std::size_t from = log.mark();

	std::thread other([] { blog(LOG_WARNING, "harness line %d from %s", 2, "another thread"); });
	blog(LOG_ERROR, "harness line %d", 1);
	// Joined before the first ASSERT, which returns from the test on failure: destroying a thread
	// that is still joinable would end the whole process.
	other.join();

	const auto warning = log.waitForText("harness line 2 from another thread", from);
	ASSERT_TRUE(warning.has_value());
	EXPECT_EQ(warning->line.level, LOG_WARNING);
	// Searched from the same mark as the warning and not from behind it, because the two threads
	// may log in either order.
	const auto error = log.waitForText("harness line 1", from);
	ASSERT_TRUE(error.has_value());
	EXPECT_EQ(error->line.level, LOG_ERROR);
	EXPECT_GE(error->position, from);
}

TEST(ObsHarness, KeepsLongLinesWhole)
{
	ObsHost host;
	const std::size_t from = host.log().mark();
	const std::string longText(5000, 'x');
	blog(LOG_INFO, "%s", longText.c_str());
	const auto found = host.log().waitForText(longText, from);
	ASSERT_TRUE(found.has_value());
	// The whole line is compared, level included, so text cut off or added at either end fails the
	// test.
	EXPECT_EQ(found->line, (LogLine{LOG_INFO, longText}));
}

TEST(ObsHarness, StartsVideoAndAudioAsAsked)
{
	HostOptions options;
	options.video.width = 320;
	options.video.height = 240;
	options.video.format = VIDEO_FORMAT_NV12;
	options.audio.sampleRate = 44100;
	ObsHost host(options);

	obs_video_info video{};
	ASSERT_TRUE(obs_get_video_info(&video));
	EXPECT_EQ(video.output_width, 320u);
	EXPECT_EQ(video.output_height, 240u);
	EXPECT_EQ(video.output_format, VIDEO_FORMAT_NV12);
	obs_audio_info audio{};
	ASSERT_TRUE(obs_get_audio_info(&audio));
	EXPECT_EQ(audio.samples_per_sec, 44100u);

	qxharness::VideoSettings changed;
	changed.format = VIDEO_FORMAT_BGRA;
	host.resetVideo(changed);
	// The same struct is filled again, since the values read before the reset describe the old
	// video mix.
	ASSERT_TRUE(obs_get_video_info(&video));
	EXPECT_EQ(video.output_format, VIDEO_FORMAT_BGRA);
}

TEST(ObsHarness, RefusesASecondLibobsWhileOneRuns)
{
	ObsHost host;
	EXPECT_THROW(ObsHost second, std::runtime_error);
}

TEST(ObsHarness, StartsAgainAfterTeardownAndReapsItsDisplayServer)
{
	// Kept outside the block because the host that knows the pid is gone when the check runs.
	pid_t firstServer = 0;
	{
		HostOptions options;
		options.display.ownServer = true;
		ObsHost first(options);
		firstServer = first.display().serverPid();
		ASSERT_GT(firstServer, 0);
		EXPECT_FALSE(first.display().name().empty());
	}
	// A return of 0 would mean the server still runs, and the pid itself that it had ended but was
	// left as a zombie. Only -1 with ECHILD shows that the host's teardown has already waited for
	// it.
	EXPECT_EQ(waitpid(firstServer, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);

	// Libobs must start a second time in the same process, which also shows that the first host
	// gave up its claim as the only one.
	ObsHost second;
	obs_video_info video{};
	EXPECT_TRUE(obs_get_video_info(&video));
}

TEST(ObsHarness, ReportsAModuleThatCannotBeOpened)
{
	ObsHost host;
	EXPECT_THROW(host.loadModule(host.tempDir() / "missing.so", host.tempDir()), std::runtime_error);
}

} // namespace
