/*
 * Checks how the host's command line turns into HostOptions: the defaults, the accepted spellings,
 * the refused values, the help text and the live id cut from a stream key. Tests of the command
 * line go through parse(), which calls parseHostOptions in-process and collects its result and its
 * output, so no host is started. An empty exit code means the run may go on, 0 follows --help and
 * 2 a usage error. Each call fills a fresh HostOptions, so nothing carries over from one case to
 * the next.
 */
#include "host_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using qxhost::HostOptions;
using qxhost::PixelFormat;

// The two output texts are kept apart so that a test can tell help, which belongs in out, from a
// complaint, which belongs in err.
struct Parsed {
	std::optional<int> exitCode;
	HostOptions options;
	std::string out;
	std::string err;
};

// Puts a program name in front, as main would receive it, so callers list only the real arguments.
// The vector has no null pointer at its end, so the count alone marks where the arguments stop.
Parsed parse(const std::vector<const char *> &args)
{
	std::vector<const char *> argv{"qx-rtc-host"};
	argv.insert(argv.end(), args.begin(), args.end());
	Parsed parsed;
	std::ostringstream out;
	std::ostringstream err;
	parsed.exitCode =
	    qxhost::parseHostOptions(static_cast<int>(argv.size()), argv.data(), parsed.options, out, err);
	parsed.out = out.str();
	parsed.err = err.str();
	return parsed;
}

TEST(HostOptionsTest, DefaultsPublishFiveSecondsOfHdTestScene)
{
	const Parsed p = parse({});
	ASSERT_EQ(p.exitCode, std::nullopt) << p.err;
	EXPECT_EQ(p.options.width, 1280u);
	EXPECT_EQ(p.options.height, 720u);
	EXPECT_EQ(p.options.fpsNumerator, 30u);
	EXPECT_EQ(p.options.fpsDenominator, 1u);
	EXPECT_EQ(p.options.format, PixelFormat::NV12);
	EXPECT_EQ(p.options.audioRate, 48000u);
	EXPECT_EQ(p.options.durationSeconds, 5.0);
	EXPECT_EQ(p.options.cycles, 1u);
	EXPECT_TRUE(p.options.mediaPath.empty());
	EXPECT_TRUE(p.options.recordDir.empty());
	// Only the part of the default key before the question mark is pinned down here.
	EXPECT_EQ(qxhost::liveIdOfKey(p.options.key), "host-live");
}

TEST(HostOptionsTest, ReadsVideoSettings)
{
	// A frame rate may be a whole number, a fraction or a decimal, and ends as a fraction in
	// lowest terms: 50/2 becomes 25/1 and 12.5 becomes 25/2. The decimals 29.97 and 59.94 become
	// the exact broadcast rates 30000/1001 and 60000/1001, not 2997/100. The limits are inclusive:
	// 480/2 is just 240. Rows that leave out an option expect its default.
	const struct {
		std::vector<const char *> args;
		uint32_t width, height, fpsNumerator, fpsDenominator;
		PixelFormat format;
	} cases[] = {
	    {{"--size", "320x240", "--fps", "60", "--format", "i420"}, 320, 240, 60, 1, PixelFormat::I420},
	    {{"--size=1920X1080", "--fps", "30000/1001", "--format=NV12"}, 1920, 1080, 30000, 1001, PixelFormat::NV12},
	    {{"--fps", "29.97"}, 1280, 720, 30000, 1001, PixelFormat::NV12},
	    {{"--fps", "59.94"}, 1280, 720, 60000, 1001, PixelFormat::NV12},
	    {{"--fps", "12.5"}, 1280, 720, 25, 2, PixelFormat::NV12},
	    {{"--fps", "50/2"}, 1280, 720, 25, 1, PixelFormat::NV12},
	    {{"--fps", "1"}, 1280, 720, 1, 1, PixelFormat::NV12},
	    {{"--fps", "240"}, 1280, 720, 240, 1, PixelFormat::NV12},
	    {{"--fps", "480/2"}, 1280, 720, 240, 1, PixelFormat::NV12},
	    {{"--fps", "1000000/1000000"}, 1280, 720, 1, 1, PixelFormat::NV12},
	    {{"--format", "I420"}, 1280, 720, 30, 1, PixelFormat::I420},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
		const Parsed p = parse(c.args);
		ASSERT_EQ(p.exitCode, std::nullopt) << p.err;
		EXPECT_EQ(p.options.width, c.width);
		EXPECT_EQ(p.options.height, c.height);
		EXPECT_EQ(p.options.fpsNumerator, c.fpsNumerator);
		EXPECT_EQ(p.options.fpsDenominator, c.fpsDenominator);
		EXPECT_EQ(p.options.format, c.format);
	}
}

TEST(HostOptionsTest, ReadsRunSettings)
{
	const Parsed p =
	    parse({"--url", "rtc://room.example/", "--key", "abc?pin", "--login-pin", "1234", "--duration", "2.5",
		   "--cycles", "3", "--record", "/tmp/rec", "--tone", "1000", "--audio-rate", "44100", "-v"});
	ASSERT_EQ(p.exitCode, std::nullopt) << p.err;
	EXPECT_EQ(p.options.url, "rtc://room.example/");
	// The key is stored whole, with its question mark; liveIdOfKey does the cutting later.
	EXPECT_EQ(p.options.key, "abc?pin");
	EXPECT_EQ(p.options.loginPin, "1234");
	EXPECT_EQ(p.options.durationSeconds, 2.5);
	EXPECT_EQ(p.options.cycles, 3u);
	EXPECT_EQ(p.options.recordDir, "/tmp/rec");
	EXPECT_EQ(p.options.toneHz, 1000.0);
	EXPECT_EQ(p.options.audioRate, 44100u);
	EXPECT_TRUE(p.options.verbose);
}

TEST(HostOptionsTest, LaterValuesWinAndSearchPathsAddUp)
{
	// The second --duration replaces the first, while each --plugin-search-path is appended in the
	// order given.
	const Parsed p = parse({"--duration", "5", "--size", "640x360", "--duration", "2", "--plugin-search-path",
				"/tmp", "--plugin-search-path", "/"});
	ASSERT_EQ(p.exitCode, std::nullopt) << p.err;
	EXPECT_EQ(p.options.durationSeconds, 2.0);
	EXPECT_EQ(p.options.width, 640u);
	EXPECT_EQ(p.options.pluginSearchPaths, (std::vector<std::string>{"/tmp", "/"}));
}

TEST(HostOptionsTest, UsageErrorsExplainThemselves)
{
	// The table keeps only the c_str() pointer, so this string has to outlive the loop.
	const std::string longText(4097, 'k');
	// Values just outside a limit show where it lies: 481/2 is 240.5, above 240. 30000000/1000001
	// is close to 30 and so within the range, which means the size of its terms is what gets it
	// refused. The nan rows matter because nan compares false with every bound, so a plain check
	// for too small or too large would let it through.
	const struct {
		std::vector<const char *> args;
		const char *mentions;
	} cases[] = {
	    {{"--size", "1280"}, "--size"},
	    {{"--size", "63x64"}, "--size"},
	    {{"--size", "321x240"}, "--size"},
	    {{"--size", "99999x64"}, "--size"},
	    {{"--size", "12ax64"}, "--size"},
	    {{"--fps", "0"}, "--fps"},
	    {{"--fps", "abc"}, "--fps"},
	    {{"--fps", "30/0"}, "--fps"},
	    {{"--fps", "1000"}, "--fps"},
	    // libobs divides by zero below one frame per second.
	    {{"--fps", "0.001"}, "--fps"},
	    {{"--fps", "0.5"}, "--fps"},
	    {{"--fps", "1/2"}, "--fps"},
	    {{"--fps", "241/1"}, "--fps"},
	    {{"--fps", "481/2"}, "--fps"},
	    {{"--fps", "30000000/1000001"}, "--fps"},
	    {{"--fps", "4294967295/1"}, "--fps"},
	    {{"--fps", "nan"}, "--fps"},
	    {{"--fps", "inf"}, "--fps"},
	    {{"--fps", "-30"}, "--fps"},
	    {{"--format", "BGRA"}, "--format"},
	    {{"--audio-rate", "22050"}, "--audio-rate"},
	    {{"--cycles", "0"}, "--cycles"},
	    {{"--duration", "-1"}, "--duration"},
	    {{"--duration", "nan"}, "--duration"},
	    {{"--duration", "inf"}, "--duration"},
	    {{"--duration", "1e300"}, "--duration"},
	    {{"--duration", "86401"}, "--duration"},
	    {{"--tone", "nan"}, "--tone"},
	    {{"--tone", "5"}, "--tone"},
	    {{"--media", "/nonexistent/file.mp4"}, "--media"},
	    // The host installs nothing: scripts/setup.sh brings OBS's media source.
	    {{"--install-media-support"}, "--install-media-support"},
	    {{"--module-data", "/tmp"}, "--module"},
	    {{"--module", "/nonexistent.so"}, "--module"},
	    {{"--plugin-search-path", "/tmp", "--module", "/bin/sh"}, "--module"},
	    {{"--url", ""}, "--url"},
	    {{"--url", longText.c_str()}, "--url"},
	    {{"--key", longText.c_str()}, "--key"},
	    {{"--login-pin", longText.c_str()}, "--login-pin"},
	    {{"--no-such-flag"}, "--no-such-flag"},
	};
	for (const auto &c : cases) {
		// Some rows hold a flag without a value, so the second element is read only when it
		// exists.
		SCOPED_TRACE(testing::Message() << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : ""));
		const Parsed p = parse(c.args);
		// An empty exit code does not equal 2 either, so a bad value that is accepted fails here.
		EXPECT_EQ(p.exitCode, 2);
		// This is a substring search: a message that names --module-data also satisfies --module.
		EXPECT_NE(p.err.find(c.mentions), std::string::npos) << p.err;
	}
}

TEST(HostOptionsTest, HelpListsOptionsAndExitStatus)
{
	const Parsed p = parse({"--help"});
	EXPECT_EQ(p.exitCode, 0);
	// Only the presence of these words is checked, so the help can be reworded or rearranged
	// around them.
	for (const char *word : {"--size", "--fps", "--format", "--media", "--record", "--cycles",
				 "--plugin-search-path", "Exit status", "QXRTC_LOOPBACK"}) {
		EXPECT_NE(p.out.find(word), std::string::npos) << word;
	}
}

TEST(HostOptionsTest, LiveIdIsTheKeyUpToTheFirstQuestionMark)
{
	// A key without a question mark is its own live id, and one that starts with it has an empty
	// live id. In a?b?c the second mark plays no part.
	const struct {
		const char *key;
		const char *liveId;
	} cases[] = {{"abc?def", "abc"}, {"?def", ""}, {"abc", "abc"}, {"a?b?c", "a"}, {"", ""}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		EXPECT_EQ(qxhost::liveIdOfKey(c.key), c.liveId);
	}
}

} // namespace
