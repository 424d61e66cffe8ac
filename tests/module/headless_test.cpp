// The headless libobs itself: a started host logs into the capture, refuses a second libobs,
// reports what it cannot load, and leaves no display server behind.

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <obs.h>

#include "headless/obs_host.h"

namespace {

using qxheadless::HostOptions;
using qxheadless::LogCapture;
using qxheadless::LogLine;
using qxheadless::ObsHost;

// blog hands its line to the capture before it returns, so no waiting is needed.
bool captured(const std::vector<LogLine> &lines, const LogLine &wanted)
{
	// Equality covers level and text, so a line that merely contains the wanted text, or has it at
	// another level, doesn't count.
	return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(ObsHost, CapturesLinesOfEveryThreadWithTheirLevels)
{
	ObsHost host;
	LogCapture &log = host.log();
	// Only lines from this mark on are read back, which leaves out what the host logged while
	// starting.
	const std::size_t from = log.mark();

	std::thread other([] { blog(LOG_WARNING, "headless line %d from %s", 2, "another thread"); });
	blog(LOG_ERROR, "headless line %d", 1);
	// The join guarantees that the other thread's blog call has returned, so both lines are in the
	// capture when it is read once below.
	other.join();

	const std::vector<LogLine> lines = log.lines(from);
	EXPECT_TRUE(captured(lines, LogLine{LOG_WARNING, "headless line 2 from another thread"}));
	// Each line is looked up by itself, because the order in which the two threads reach the
	// capture isn't fixed.
	EXPECT_TRUE(captured(lines, LogLine{LOG_ERROR, "headless line 1"}));
}

TEST(ObsHost, KeepsLongLinesWhole)
{
	ObsHost host;
	const std::size_t from = host.log().mark();
	const std::string longText(5000, 'x');
	blog(LOG_INFO, "%s", longText.c_str());
	// The search is for an exact match, so a line shortened from its 5000 characters, or split
	// into several, isn't found.
	EXPECT_TRUE(captured(host.log().lines(from), LogLine{LOG_INFO, longText}));
}

TEST(ObsHost, StartsVideoAndAudioAsAsked)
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

	qxheadless::VideoSettings changed;
	changed.format = VIDEO_FORMAT_BGRA;
	// The reset happens on the running host: the new format must be visible through libobs without
	// a teardown in between.
	host.resetVideo(changed);
	ASSERT_TRUE(obs_get_video_info(&video));
	EXPECT_EQ(video.output_format, VIDEO_FORMAT_BGRA);
}

TEST(ObsHost, RefusesASecondLibobsWhileOneRuns)
{
	ObsHost host;
	// The first host lives until the end of the test, so the throw comes while it still holds
	// libobs.
	EXPECT_THROW(ObsHost second, std::runtime_error);
}

TEST(ObsHost, StartsAgainAfterTeardownAndReapsItsDisplayServer)
{
	// Declared outside the block so that the pid survives the host whose server it names.
	pid_t firstServer = 0;
	{
		HostOptions options;
		options.display.ownServer = true;
		ObsHost first(options);
		firstServer = first.display().serverPid();
		ASSERT_GT(firstServer, 0);
		EXPECT_FALSE(first.display().name().empty());
	}
	// WNOHANG keeps the test from hanging if the server still runs; the call then returns 0 and
	// the check fails. With the child already reaped there is nothing to wait for, hence -1 and
	// ECHILD.
	EXPECT_EQ(waitpid(firstServer, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);

	ObsHost second;
	obs_video_info video{};
	EXPECT_TRUE(obs_get_video_info(&video));
}

TEST(ObsHost, ReportsAModuleThatCannotBeOpened)
{
	ObsHost host;
	// Nothing creates missing.so in the host's temporary folder, so the load fails at opening the
	// file.
	EXPECT_THROW(host.loadModule(host.tempDir() / "missing.so", host.tempDir()), std::runtime_error);
}

} // namespace
