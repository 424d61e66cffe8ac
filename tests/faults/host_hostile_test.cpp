// Hostile input through a real libobs: service URLs and keys and login pins that are empty,
// made of question marks, a mebibyte long or not UTF-8; no settings; video formats the output
// does not forward; null frames. Each gets its written behaviour or a clear log line, the
// stream key's secret part appears in no log, and the host goes on.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults_support.h"
#include "host_fixture.h"
#include "output_callbacks.h"
#include "publisher/environment_settings.h"

namespace {

using qxmoduletest::HostFrames;
using qxmoduletest::PushStatus;
using qxmoduletest::TestOutput;

const std::string kMebibyte(std::size_t{1} << 20, 'k');

struct HostileCase {
	std::string name;
	TestOutput::Options options;
	// The live id the status carries: the key up to its first "?", the whole key without
	// one, empty without a URL or a key.
	std::string liveId;
	// What must never appear in a log: the part of the key that is not the live id.
	std::string secret;
};

TestOutput::Options withKey(std::optional<std::string> key)
{
	TestOutput::Options options = qxfaults::hostOutputOptions();
	options.key = std::move(key);
	return options;
}

TestOutput::Options withUrl(std::optional<std::string> url)
{
	TestOutput::Options options = qxfaults::hostOutputOptions();
	options.url = std::move(url);
	return options;
}

TestOutput::Options withPin(std::optional<std::string> loginPin)
{
	TestOutput::Options options = qxfaults::hostOutputOptions();
	options.loginPin = std::move(loginPin);
	return options;
}

TestOutput::Options withNumericPin()
{
	TestOutput::Options options = withPin(std::nullopt);
	options.numericLoginPin = 1234;
	return options;
}

std::vector<HostileCase> hostileCases()
{
	TestOutput::Options emptyService = qxfaults::hostOutputOptions();
	emptyService.url = "";
	emptyService.key = "";
	TestOutput::Options noSettings = qxfaults::hostOutputOptions();
	noSettings.withSettings = false;

	return {
	    {"URL and key empty", emptyService, "", ""},
	    {"key only a question mark", withKey("?"), "", ""},
	    {"key begins with a question mark", withKey("?lead-S3cret"), "", "lead-S3cret"},
	    {"key of many question marks", withKey("a??b-S3cret???"), "a", "?b-S3cret???"},
	    // Another letter than the next case's secret: this key is a live id, and in the logs.
	    {"key 1 MiB without a question mark", withKey(std::string(std::size_t{1} << 20, 'n')),
	     std::string(std::size_t{1} << 20, 'n'), ""},
	    {"key 1 MiB after the live id", withKey("live?" + kMebibyte), "live", kMebibyte},
	    {"key not UTF-8", withKey("\xff\xfe\x80?\xc3\x28\xa0-S3cret"), "\xff\xfe\x80", "\xc3\x28\xa0-S3cret"},
	    {"key absent", withKey(std::nullopt), "", ""},
	    {"URL empty", withUrl(""), "live", "token"},
	    {"URL only question marks", withUrl("???"), "live", "token"},
	    {"URL 1 MiB", withUrl(std::string(std::size_t{1} << 20, 'u')), "live", "token"},
	    {"URL not UTF-8", withUrl("\xc0\xaf://\xed\xa0\x80/"), "live", "token"},
	    {"URL absent", withUrl(std::nullopt), "", ""},
	    {"login pin empty", withPin(""), "live", "token"},
	    {"login pin only a question mark", withPin("?"), "live", "token"},
	    {"login pin of many question marks", withPin("??\?\?"), "live", "token"},
	    {"login pin 1 MiB", withPin(std::string(std::size_t{1} << 20, 'p')), "live", "token"},
	    {"login pin not UTF-8", withPin("\xff\xc3\x28"), "live", "token"},
	    {"login pin absent", withPin(std::nullopt), "live", "token"},
	    {"login pin a number", withNumericPin(), "live", "token"},
	    {"no settings", noSettings, "live", "token"},
	};
}

// The live id, "_" and the login pin, or the built-in default pin when the output has none.
std::string expectedUserId(const HostileCase &hostile)
{
	const TestOutput::Options &options = hostile.options;
	const bool hasPin = options.withSettings && options.loginPin && !options.loginPin->empty();
	return hostile.liveId + "_" + (hasPin ? *options.loginPin : std::string(kDefaultLoginPin));
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

class HostHostileTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		qxfaults::host();
		qxrtc_loopback::reset();
	}

	// The secret is in none of the host's lines since `from`, the library's lines, or its
	// log file.
	static void expectNowhereInLogs(const std::string &secret, std::size_t from)
	{
		if (secret.empty()) {
			return;
		}
		for (const qxheadless::LogLine &line : qxfaults::host().log().lines(from)) {
			EXPECT_FALSE(contains(line.text, secret)) << "host log: " << line.text.substr(0, 200);
		}
		for (const qxrtc_loopback::LogLine &line : qxrtc_loopback::logLines()) {
			EXPECT_FALSE(contains(line.text, secret)) << "library log: " << line.text.substr(0, 200);
		}
		EXPECT_FALSE(contains(qxfaults::libraryLogFile(), secret)) << "in media.log";
	}

	// A plain output still publishes: the host went on.
	static void expectHostGoesOn()
	{
		TestOutput output(qxfaults::hostOutputOptions());
		ASSERT_TRUE(output.start());
		const std::optional<PushStatus> status = output.waitForStatus(0);
		ASSERT_TRUE(status.has_value());
		EXPECT_EQ(status->status, 2);
	}
};

TEST_F(HostHostileTest, ServiceAndSettingsValues)
{
	for (const HostileCase &hostile : hostileCases()) {
		SCOPED_TRACE(hostile.name);
		qxrtc_loopback::reset();
		const std::size_t from = qxfaults::host().log().mark();
		{
			TestOutput output(hostile.options);
			ASSERT_TRUE(output.start());
			const std::optional<PushStatus> status = output.waitForStatus(0);
			ASSERT_TRUE(status.has_value());
			EXPECT_EQ(status->status, 2);
			EXPECT_EQ(status->liveId, hostile.liveId);
			const std::vector<qxrtc_loopback::Call> logins =
			    qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kLogin);
			ASSERT_EQ(logins.size(), 1u);
			EXPECT_TRUE(logins[0].userId == expectedUserId(hostile)) << logins[0].userId.substr(0, 100);
			const std::vector<std::string> lines = qxfaults::moduleLines(from);
			EXPECT_NE(std::find(lines.begin(), lines.end(), "100 try start qx push plugin 22"),
				  lines.end());
			EXPECT_NE(std::find(lines.begin(), lines.end(), "300 rtc-output start"), lines.end());
		}
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		qxfaults::expectCountedObjectsBalanced();
		expectNowhereInLogs(hostile.secret, from);
	}
	expectHostGoesOn();
}

TEST_F(HostHostileTest, NoServiceFailsTheStartWithTwoErrorLines)
{
	TestOutput::Options options = qxfaults::hostOutputOptions();
	options.attachService = false;
	const std::size_t from = qxfaults::host().log().mark();
	{
		TestOutput output(options);
		EXPECT_FALSE(output.start());
		const std::vector<std::string> lines = qxfaults::moduleLines(from);
		const std::vector<std::string> errors = {"100 RtcSdkClient init null service failed",
							 "100 RtcSdkClient init error,satrt failed"};
		EXPECT_TRUE(std::search(lines.begin(), lines.end(), errors.begin(), errors.end()) != lines.end());
		EXPECT_EQ(output.statusCount(), 0u);
	}
	EXPECT_TRUE(qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kInitialize).empty());
	expectHostGoesOn();
}

// The key's secret part stays out of every log, through a whole run, its stop and its leave.
TEST_F(HostHostileTest, StreamKeyNeverLogged)
{
	const std::string secret = "St4eam-K3y-Never-Logged";
	const std::size_t from = qxfaults::host().log().mark();
	{
		TestOutput output(withKey("live42?auth=" + secret));
		ASSERT_TRUE(output.start());
		ASSERT_TRUE(output.waitForStatus(0).has_value());
		output.stop();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
	}
	ASSERT_FALSE(qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kRoomLeave).empty());
	ASSERT_TRUE(contains(qxfaults::libraryLogFile(), "live42_1234"))
	    << "the library's log file is the one searched";
	expectNowhereInLogs(secret, from);
	expectNowhereInLogs("auth=" + secret, from);
}

struct RedactionCase {
	const char *name;
	std::string message;  // the library's reason for refusing the room
	std::string redacted; // as the host's log and the output's last error give it
	std::string secret;
};

// A library's failure message is outside text: whatever of the key's query, the service
// address or the token it carries is kept out of the host's log and the last error.
TEST_F(HostHostileTest, SecretsInTheLibrarysFailureMessageAreRedacted)
{
	const std::string query = "q-S3cret-9";
	const std::string key = "live?" + query;
	const std::string token = "stub_session_mark";
	const RedactionCase cases[] = {
	    {"the key's query", "bad key " + query + " here", "bad key <redacted> here", query},
	    {"the whole key", "bad key " + key, "bad key live?<redacted>", query},
	    {"the service address", "no room at rtc://faults.example/" + key, "no room at <redacted>", query},
	    {"the token", "token " + token + " expired", "token <redacted> expired", token},
	};
	for (const RedactionCase &row : cases) {
		SCOPED_TRACE(row.name);
		qxrtc_loopback::reset();
		qxrtc_loopback::Script refuse;
		refuse.outcome = qxrtc_loopback::Outcome::kFail;
		refuse.code = -9;
		refuse.message = row.message;
		refuse.times = 1;
		qxrtc_loopback::setScript(qxrtc_loopback::Step::kCreateRoom, refuse);
		const std::size_t from = qxfaults::host().log().mark();
		{
			TestOutput output(withKey(key));
			ASSERT_TRUE(output.start());
			const std::optional<PushStatus> status = output.waitForStatus(0);
			ASSERT_TRUE(status.has_value());
			EXPECT_EQ(status->status, 4);
			const std::string error =
			    "room creation failed: the service refused the room (code -9: " + row.redacted + ")";
			EXPECT_EQ(status->lastError, error);
			EXPECT_EQ(qxmoduletest::countLines(LOG_WARNING, "rtc-output " + error, from), 1u);
		}
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		expectNowhereInLogs(row.secret, from);
	}
	expectHostGoesOn();
}

struct FormatCase {
	const char *name;
	video_format format;
	bool videoForwarded;
	int32_t recordFormat;
};

TEST_F(HostHostileTest, VideoFormatsOtherThanI420AndNV12SendOnlyAudio)
{
	const FormatCase formats[] = {
	    {"NV12", VIDEO_FORMAT_NV12, true, qxrtc::kVideoFormatNV12},
	    {"I444", VIDEO_FORMAT_I444, false, -1},
	    {"RGBA", VIDEO_FORMAT_RGBA, false, -1},
	    {"BGRA", VIDEO_FORMAT_BGRA, false, -1},
	    {"I420", VIDEO_FORMAT_I420, true, qxrtc::kVideoFormatI420},
	};
	for (const FormatCase &format : formats) {
		SCOPED_TRACE(format.name);
		qxheadless::VideoSettings video;
		video.format = format.format;
		qxfaults::host().resetVideo(video);
		qxrtc_loopback::reset();
		HostFrames media;
		TestOutput output(qxfaults::hostOutputOptions());
		ASSERT_TRUE(output.start());
		const std::optional<PushStatus> status = output.waitForStatus(0);
		ASSERT_TRUE(status.has_value());
		EXPECT_EQ(status->status, 2);
		ASSERT_TRUE(media.waitUntil([] { return qxrtc_loopback::totalMediaStats().audio.accepted >= 5; }));
		ASSERT_TRUE(media.waitForMore(5));
		output.stop();

		const qxrtc_loopback::MediaStats stats = qxrtc_loopback::totalMediaStats();
		EXPECT_GT(stats.audio.accepted, 0);
		EXPECT_EQ(stats.audio.rejected, 0);
		EXPECT_EQ(stats.video.rejected, 0);
		if (format.videoForwarded) {
			EXPECT_GT(stats.video.accepted, 0);
			EXPECT_EQ(stats.videoFormats, std::vector<int32_t>{format.recordFormat});
		} else {
			EXPECT_EQ(stats.video.accepted, 0);
		}
	}
}

// libobs never hands over a null frame, but the callbacks are the module's border: a null
// frame, or a null instance, is dropped and media goes on.
TEST_F(HostHostileTest, NullFramesAreDropped)
{
	const qxfaults::OutputCallbacks callbacks = qxfaults::registeredCallbacks("qx_rtc_output");
	ASSERT_NE(callbacks.rawVideo, nullptr);
	ASSERT_NE(callbacks.rawAudio, nullptr);
	HostFrames media;
	TestOutput output(qxfaults::hostOutputOptions());
	// Before the first start there is no publisher either.
	callbacks.rawVideo(obs_obj_get_data(output.get()), nullptr);
	callbacks.rawAudio(obs_obj_get_data(output.get()), nullptr);
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatus(0).has_value());

	void *instance = obs_obj_get_data(output.get());
	ASSERT_NE(instance, nullptr);
	callbacks.rawVideo(instance, nullptr);
	callbacks.rawAudio(instance, nullptr);
	video_data frame{};
	audio_data block{};
	callbacks.rawVideo(nullptr, &frame);
	callbacks.rawAudio(nullptr, &block);
	const int64_t before = qxrtc_loopback::totalMediaStats().audio.accepted;
	EXPECT_TRUE(media.waitUntil([&] { return qxrtc_loopback::totalMediaStats().audio.accepted > before; }))
	    << "media goes on";
	EXPECT_EQ(qxrtc_loopback::totalMediaStats().video.rejected, 0);
	EXPECT_EQ(qxrtc_loopback::totalMediaStats().audio.rejected, 0);
}

} // namespace
