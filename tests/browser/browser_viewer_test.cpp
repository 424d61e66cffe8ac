// The viewer page in a real browser: qx-rtc-host publishes the test scene through the Janus
// client library into the sandbox's Janus, qx-rtc-page serves the page, headless Chromium
// plays the room, and the test reads the picture and the sound back through the DevTools
// protocol. Runs inside a Janus sandbox (scripts/janus-sandbox.sh), which sets QX_JANUS_*.

#include "browser_process.h"
#include "counter_run.h"
#include "devtools_client.h"
#include "host_process.h"
#include "janus_room_probe.h"
#include "janus_settings.h"
#include "temp_dir.h"
#include "viewer_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qxbrowser::BrowserProcess;
using qxbrowser::DevToolsClient;
using qxbrowser::ViewerPage;
using qxe2e::HostProcess;

// Guards against a hung step, never timing expectations: far longer than any step takes.
constexpr auto kBound = 60s;
constexpr auto kLeftoverBound = 20s;

// The first picture is due this soon after the page starts loading: what a viewer waits.
constexpr int kFirstPictureWithinMs = 2000;

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
// Not the host's default, so that a match shows the page hears this source.
constexpr double kToneHz = 660.0;
// The page's spectral lines are 1.5 Hz apart and interpolated.
constexpr double kPitchToleranceHz = 2.0;
// At 48000 Hz: more than the page's analysis window of 32768 samples holds.
constexpr int kAudioSamplesBeforePitch = 72000;

constexpr int kReadings = 4;
constexpr auto kReadingInterval = 1s;

const std::string kLiveId = "browser-live";

std::string environmentValue(const char *name)
{
	const char *value = std::getenv(name);
	return value != nullptr ? value : "";
}

// The value of `key` in a line of `key=value` words.
std::string field(const std::string &line, const std::string &key)
{
	std::istringstream words(line);
	std::string word;
	while (words >> word) {
		if (word.rfind(key + "=", 0) == 0) {
			return word.substr(key.size() + 1);
		}
	}
	return {};
}

// A test's own folder for the browser's profile, and artefacts that outlive the test.
class BrowserViewerTest : public testing::Test {
protected:
	static void SetUpTestSuite() { qxbrowser::adoptOrphans(); }

	void SetUp() override
	{
		ASSERT_FALSE(environmentValue("QX_JANUS_HOST").empty()) << "run inside scripts/janus-sandbox.sh";
		fs::create_directories(QX_BROWSER_ARTEFACTS);
	}

	void TearDown() override
	{
		page.reset();
		devtools.reset();
		if (browser) {
			browser->stop();
			browser.reset();
		}
		for (auto &host : hosts) {
			host->sendSignal(SIGTERM);
			host->wait();
		}
		hosts.clear();
		if (pageServer) {
			pageServer->sendSignal(SIGTERM);
			EXPECT_EQ(pageServer->wait(), 0) << pageServer->standardError();
			pageServer.reset();
		}
		EXPECT_THAT(qxbrowser::reapLeftovers(kLeftoverBound), testing::IsEmpty())
		    << "processes left running (killed now)";
	}

	// Starts qx-rtc-host publishing the test scene through the Janus library with `codec`,
	// until stopped, and waits for its status 2 and for Janus to list it as the room's
	// publisher; returns the room.
	std::string startHost(const std::string &codec)
	{
		const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
		std::vector<std::string> arguments = {"--client-library", QX_BROWSER_JANUS_LIBRARY, "--size", size};
		arguments.insert(arguments.end(),
				 {"--fps", "30", "--tone", std::to_string(kToneHz), "--duration", "0"});
		arguments.insert(arguments.end(), {"--key", kLiveId + "?browser-pin"});
		auto &host = hosts.emplace_back(std::make_unique<HostProcess>(
		    QX_BROWSER_HOST, arguments, dir.path().string(),
		    std::vector<std::pair<std::string, std::string>>{{qxrtc_janus::kVideoCodecVariable, codec}}));
		EXPECT_TRUE(host->waitForOutput("status=2", kBound)) << host->standardOutput() << host->standardError();
		const auto statuses = host->outputLines("status=2");
		const std::string room = statuses.empty() ? std::string() : field(statuses.front(), "conferenceid");
		const std::string janus =
		    "ws://" + environmentValue("QX_JANUS_HOST") + ":" + environmentValue("QX_JANUS_WS_PORT") + "/";
		EXPECT_TRUE(!room.empty() && qxbrowser::waitForPublisher(janus, room, kBound)) << janus << " " << room;
		return room;
	}

	// Stops the newest host as a user does (SIGTERM: a clean stop) and waits for it.
	void stopHost()
	{
		HostProcess &host = *hosts.back();
		host.sendSignal(SIGTERM);
		EXPECT_EQ(host.wait(), 0) << host.standardOutput() << host.standardError();
	}

	// Starts qx-rtc-page and the browser, and opens the page on `room` (none: the page
	// finds the room in use).
	void openViewer(const std::string &room)
	{
		std::vector<std::string> arguments = {"--port", "0"};
		if (!room.empty()) {
			arguments.insert(arguments.end(), {"--room", room});
		}
		pageServer = std::make_unique<HostProcess>(QX_BROWSER_PAGE_SERVER, arguments, dir.path().string());
		ASSERT_TRUE(pageServer->waitForOutput("\n", kBound)) << pageServer->standardError();
		const std::string address = field(pageServer->standardOutput(), "page");
		ASSERT_FALSE(address.empty()) << pageServer->standardOutput();

		const fs::path profile = dir.path() / "profile";
		fs::create_directories(profile);
		browser = std::make_unique<BrowserProcess>(QX_BROWSER_CHROMIUM, profile.string());
		const int port = browser->devToolsPort(kBound);
		ASSERT_GT(port, 0) << browser->standardError();
		devtools = std::make_unique<DevToolsClient>(port, kBound);
		page = std::make_unique<ViewerPage>(*devtools);
		page->open(address);
	}

	// Counters of pictures read a second apart; each must show one.
	std::vector<std::optional<uint32_t>> readCounters()
	{
		std::vector<std::optional<uint32_t>> counters;
		for (int i = 0; i < kReadings; ++i) {
			if (i > 0) {
				std::this_thread::sleep_for(kReadingInterval);
			}
			const auto picture = page->readPicture();
			EXPECT_TRUE(picture.has_value()) << "no picture at reading " << i;
			if (picture) {
				EXPECT_EQ(picture->width, kWidth);
				EXPECT_EQ(picture->height, kHeight);
				counters.push_back(picture->counter);
			}
		}
		return counters;
	}

	// Each picture shows a counter, and each a later one than the picture before.
	static void expectAdvancingCounters(const std::vector<std::optional<uint32_t>> &counters)
	{
		const qxe2e::CounterRun run = qxe2e::analyzeCounterRun(counters);
		EXPECT_EQ(run.frames, static_cast<size_t>(kReadings));
		EXPECT_EQ(run.unreadable, 0u);
		EXPECT_EQ(run.repeats, 0u);
		EXPECT_EQ(run.backwards, 0u);
	}

	void keepScreenshot(const std::string &name)
	{
		const fs::path file = fs::path(QX_BROWSER_ARTEFACTS) / (name + ".png");
		std::ofstream out(file, std::ios::binary);
		const std::string png = page->screenshot();
		out.write(png.data(), static_cast<std::streamsize>(png.size()));
		EXPECT_TRUE(out.good()) << file;
	}

	std::string stateText() { return page ? page->state().dump(1) : "no page"; }

	qxe2e::TempDir dir;
	std::vector<std::unique_ptr<HostProcess>> hosts;
	std::unique_ptr<HostProcess> pageServer;
	std::unique_ptr<BrowserProcess> browser;
	std::unique_ptr<DevToolsClient> devtools;
	std::unique_ptr<ViewerPage> page;
};

struct CodecCase {
	const char *codec;    // as the Janus library's settings name it
	const char *mimeName; // as getStats names it
	bool roomInAddress;   // else the page finds the room in use
};

class BrowserPlaysCodecTest : public BrowserViewerTest, public testing::WithParamInterface<CodecCase> {};

// The page plays the scene in a browser that allows sound only after a gesture: muted at
// first, the first picture soon after opening and counters in order a second apart; a click
// on its sound button unmutes it and the tone is heard at its pitch; the size and codec
// published; given its room or finding it.
TEST_P(BrowserPlaysCodecTest, PlaysTheTestSceneWithItsTone)
{
	const std::string room = startHost(GetParam().codec);
	ASSERT_FALSE(room.empty());
	ASSERT_NO_FATAL_FAILURE(openViewer(GetParam().roomInAddress ? room : ""));
	ASSERT_TRUE(page->waitUntil("s.connection === 'playing'", kBound)) << stateText();

	const nlohmann::json opened = page->state();
	EXPECT_EQ(opened["room"], room);
	ASSERT_TRUE(opened["firstFrameMs"].is_number()) << opened.dump(1);
	EXPECT_LE(opened["firstFrameMs"].get<int>(), kFirstPictureWithinMs);
	EXPECT_EQ(opened["muted"], true);
	EXPECT_EQ(devtools->evaluate("document.getElementById('video').muted"), true);

	const auto counters = readCounters();
	expectAdvancingCounters(counters);

	ASSERT_TRUE(page->click("#sound"));
	ASSERT_TRUE(page->waitUntil("!s.muted && s.audioContext === 'running'", kBound)) << stateText();
	EXPECT_EQ(devtools->evaluate("document.getElementById('video').muted"), false);
	EXPECT_EQ(devtools->evaluate("document.getElementById('video').paused"), false);
	EXPECT_EQ(devtools->evaluate("document.getElementById('sound').textContent"), "Mute");

	ASSERT_TRUE(
	    page->waitUntil("s.video && s.video.framesDecoded > 0 && s.audio && s.audio.totalSamplesReceived > " +
				std::to_string(kAudioSamplesBeforePitch),
			    kBound))
	    << stateText();
	// The pitch of the latest analysis, after the next statistics round.
	ASSERT_TRUE(page->waitUntil("s.audio.pitchHz !== null", kBound)) << stateText();
	const nlohmann::json playing = page->state();
	EXPECT_EQ(playing["connection"], "playing");
	EXPECT_EQ(playing["video"]["width"], kWidth);
	EXPECT_EQ(playing["video"]["height"], kHeight);
	EXPECT_EQ(playing["video"]["codec"], GetParam().mimeName);
	EXPECT_EQ(playing["audio"]["codec"], "opus");
	EXPECT_GT(playing["audio"]["level"].get<double>(), 0.0) << playing.dump(1);
	EXPECT_NEAR(playing["audio"]["pitchHz"].get<double>(), kToneHz, kPitchToleranceHz) << playing.dump(1);

	keepScreenshot(std::string("plays-") + GetParam().codec);
	std::printf("browser %s: first picture %d ms after opening; counters", GetParam().codec,
		    opened["firstFrameMs"].get<int>());
	for (const auto &counter : counters) {
		std::printf(" %lld", counter ? static_cast<long long>(*counter) : -1LL);
	}
	std::printf("; %s fps; tone %.2f Hz; level %.3f\n", playing["video"]["framesPerSecond"].dump().c_str(),
		    playing["audio"]["pitchHz"].get<double>(), playing["audio"]["level"].get<double>());
}

INSTANTIATE_TEST_SUITE_P(Codecs, BrowserPlaysCodecTest,
			 testing::Values(CodecCase{"vp8", "VP8", true}, CodecCase{"h264", "H264", false}),
			 [](const testing::TestParamInfo<CodecCase> &param) { return std::string(param.param.codec); });

// Stopping the output shows "publisher left"; the next start plays in the same page load.
TEST_F(BrowserViewerTest, ShowsPublisherLeftAndPlaysTheNextStart)
{
	const std::string room = startHost("vp8");
	ASSERT_FALSE(room.empty());
	ASSERT_NO_FATAL_FAILURE(openViewer(room));
	ASSERT_TRUE(page->waitUntil("s.connection === 'playing'", kBound)) << stateText();
	// A reload would lose this.
	devtools->evaluate("window.qxLoadMark = 'first load'");

	stopHost();
	ASSERT_TRUE(page->waitUntil("s.connection === 'publisher left'", kBound)) << stateText();
	EXPECT_EQ(devtools->evaluate("document.getElementById('connection').textContent"), "publisher left");
	keepScreenshot("publisher-left");

	EXPECT_EQ(startHost("vp8"), room);
	ASSERT_TRUE(page->waitUntil("s.connection === 'playing' && s.subscriptions === 2", kBound)) << stateText();
	expectAdvancingCounters(readCounters());
	const nlohmann::json again = page->state();
	EXPECT_EQ(again["departures"], 1);
	EXPECT_EQ(devtools->evaluate("window.qxLoadMark"), "first load");
}

} // namespace
