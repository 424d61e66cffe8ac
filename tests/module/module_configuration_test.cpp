// What a start reads from the host: the service's URL and key (and the live id cut from the
// key), the frame rate, the setting `login_pin`, the client token; and what a second start
// reads afresh or reuses.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <obs.h>

#include "module_host.h"
#include "output_probe.h"
#include "qxrtc_loopback/loopback_control.h"
#include "test_types.h"

namespace {

using namespace qxmoduletest;
using qxrtc_loopback::CallKind;

// Gives each test the default video mix and an empty loopback record on the shared host. Its
// helpers run an output once and read back the latest call of a kind, so a test that needs a clean
// record between runs must reset the loopback itself.
class ModuleConfiguration : public ::testing::Test {
protected:
	void SetUp() override
	{
		moduleHost();
		// Undoes the size or frame rate an earlier test may have left on the shared host.
		useVideo(qxheadless::VideoSettings{});
		qxrtc_loopback::reset();
	}

	// Starts `output`, waits for its first status and the loopback to settle, stops it.
	static void runOnce(TestOutput &output, std::size_t statusesBefore = 0)
	{
		// A failed ASSERT in here leaves only this helper; the calling test goes on to its own
		// checks.
		ASSERT_TRUE(output.start());
		// Statuses add up over the life of an output, so a repeated run must wait for one more
		// than it already had: with `statusesBefore` 1 it waits for the second.
		ASSERT_TRUE(output.waitForStatuses(statusesBefore + 1));
		// Settling before the stop lets the calls of the start be recorded in full; settling again
		// after it keeps the teardown from running into the next start or reset.
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		output.stop();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	}

	static std::string lastServiceAddress()
	{
		const auto rooms = qxrtc_loopback::callsOf(CallKind::kCreateRoom);
		return rooms.empty() || !rooms.back().roomConfig ? "<none>" : rooms.back().roomConfig->serviceAddress;
	}

	static std::string lastLoginUser()
	{
		const auto logins = qxrtc_loopback::callsOf(CallKind::kLogin);
		return logins.empty() ? "<none>" : logins.back().userId;
	}
};

TEST_F(ModuleConfiguration, JoinsUrlAndKeyAndCutsTheLiveIdAtTheFirstQuestionMark)
{
	struct Case {
		const char *url;
		const char *key;
		const char *serviceAddress;
		const char *liveId;
	};
	const Case cases[] = {
	    {"rtc://room.example/", "abc?token=1", "rtc://room.example/abc?token=1", "abc"},
	    {"rtc://room.example/", "?leading", "rtc://room.example/?leading", ""},
	    {"rtc://room.example/", "no-mark", "rtc://room.example/no-mark", "no-mark"},
	    {"rtc://room.example", "a?b?c", "rtc://room.examplea?b?c", "a"},
	    {"", "live?x", "live?x", "live"},
	};
	for (const Case &row : cases) {
		SCOPED_TRACE(std::string(row.url) + " + " + row.key);
		// Clears the previous row's room, which `lastServiceAddress` would otherwise return if
		// this row created none.
		qxrtc_loopback::reset();
		TestOutput output(
		    TestOutput::Options{.loginPin = {}, .attachService = true, .url = row.url, .key = row.key});
		runOnce(output);
		EXPECT_EQ(lastServiceAddress(), row.serviceAddress);
		const auto statuses = output.statuses();
		ASSERT_EQ(statuses.size(), 1u);
		EXPECT_EQ(statuses[0].status, qx_push_status::kPublishing);
		EXPECT_EQ(statuses[0].liveId, row.liveId);
	}
}

TEST_F(ModuleConfiguration, EachStartReadsUrlAndKeyAfreshAndKeepsNothingOfTheLast)
{
	struct Case {
		std::optional<std::string> url;
		std::optional<std::string> key;
		const char *serviceAddress;
		const char *liveId;
	};
	// One output, started once per row, in order: a missing URL or key leaves no address and
	// no live id, never those of the start before.
	const Case cases[] = {
	    {"rtc://one/", "first?x", "rtc://one/first?x", "first"},
	    {"rtc://one/", "second", "rtc://one/second", "second"},
	    {std::nullopt, "third?y", "", ""},
	    {"rtc://two/", "fourth?z", "rtc://two/fourth?z", "fourth"},
	    {"rtc://two/", std::nullopt, "", ""},
	};
	TestOutput output;
	// This is the service's own settings object, with a reference added for the caller: changes
	// made through it reach the next start, and it must be released at the end.
	obs_data_t *settings = obs_service_get_settings(output.service());
	std::size_t started = 0;
	for (const Case &row : cases) {
		SCOPED_TRACE(row.url.value_or("<no url>") + " + " + row.key.value_or("<no key>"));
		// The pairs hold copies of the row's optionals, and both have the same type, which the
		// braced list needs.
		for (const auto &[name, value] : {std::pair{"url", row.url}, std::pair{"key", row.key}}) {
			if (value) {
				obs_data_set_string(settings, name, value->c_str());
			} else {
				// Erased and not set to an empty string, so that the start meets a setting that is
				// really missing.
				obs_data_erase(settings, name);
			}
		}
		// The count before the increment goes in, so the first row passes 0 and waits for one
		// status; afterwards `started` equals the number of statuses expected.
		runOnce(output, started++);
		EXPECT_EQ(lastServiceAddress(), row.serviceAddress);
		ASSERT_EQ(output.statuses().size(), started);
		EXPECT_EQ(output.statuses().back().status, qx_push_status::kPublishing);
		EXPECT_EQ(output.statuses().back().liveId, row.liveId);
	}
	obs_data_release(settings);
}

TEST_F(ModuleConfiguration, TruncatesTheFrameRateAndPassesTheOutputSize)
{
	struct Case {
		uint32_t numerator;
		uint32_t denominator;
		int32_t fps;
	};
	// The fraction is cut, not rounded: 30000/1001 is about 29.97 and gives 29, 60000/1001 is
	// about 59.94 and gives 59.
	const Case cases[] = {{30, 1, 30}, {30000, 1001, 29}, {60000, 1001, 59}, {25, 1, 25}};
	for (const Case &row : cases) {
		SCOPED_TRACE(std::to_string(row.numerator) + "/" + std::to_string(row.denominator));
		qxheadless::VideoSettings video;
		video.width = 320;
		video.height = 180;
		video.fpsNumerator = row.numerator;
		video.fpsDenominator = row.denominator;
		// Set before the output exists, as the video mix can't be changed while an output is
		// active.
		useVideo(video);
		qxrtc_loopback::reset();
		TestOutput output;
		runOnce(output);
		const auto profiles = qxrtc_loopback::callsOf(CallKind::kRoomSetVideoProfile);
		ASSERT_EQ(profiles.size(), 1u);
		EXPECT_EQ(profiles[0].fps, row.fps);
		EXPECT_EQ(profiles[0].width, 320);
		EXPECT_EQ(profiles[0].height, 180);
	}
}

TEST_F(ModuleConfiguration, ReadsTheLoginPinAtEveryStartAndKeepsItWhenTheSettingGoes)
{
	TestOutput output(TestOutput::Options{.loginPin = "4711"});
	runOnce(output);
	EXPECT_EQ(lastLoginUser(), "abc_4711");

	obs_data_t *settings = obs_output_get_settings(output.get());
	obs_data_set_string(settings, "login_pin", "0815");
	runOnce(output, 1);
	EXPECT_EQ(lastLoginUser(), "abc_0815");

	// With the setting gone the output falls back to the pin of its latest start, "0815", and not
	// to "4711" from its creation.
	obs_data_erase(settings, "login_pin");
	obs_data_release(settings);
	runOnce(output, 2);
	EXPECT_EQ(lastLoginUser(), "abc_0815");
}

TEST_F(ModuleConfiguration, GivesTheClientTokenFromTheEnvironmentOrItsDefault)
{
	{
		TestOutput output;
		runOnce(output);
	}
	// The loopback isn't reset between the two runs, so the record holds both logins in order: the
	// default token first, then this one.
	setenv("QX_RTC_CLIENT_TOKEN", "deployment-token", 1);
	{
		TestOutput output;
		runOnce(output);
	}
	// Removed before the assertions, since a failing ASSERT would otherwise leave the variable set
	// for later tests in this process.
	unsetenv("QX_RTC_CLIENT_TOKEN");
	const auto logins = qxrtc_loopback::callsOf(CallKind::kLogin);
	ASSERT_EQ(logins.size(), 2u);
	EXPECT_EQ(logins[0].token, "stub_session_mark");
	EXPECT_EQ(logins[1].token, "deployment-token");
}

TEST_F(ModuleConfiguration, ASecondStartReusesThePublisherAndTheCompanionSource)
{
	// The counters run on through the whole process, so only their change within this test is
	// compared.
	const int createdBefore = companionCounts().created.load();
	const int destroyedBefore = companionCounts().destroyed.load();
	{
		TestOutput output;
		runOnce(output);
		runOnce(output, 1);
		EXPECT_EQ(companionCounts().created.load(), createdBefore + 1);
		EXPECT_EQ(companionCounts().destroyed.load(), destroyedBefore);

		const auto initializations = qxrtc_loopback::callsOf(CallKind::kInitialize);
		ASSERT_EQ(initializations.size(), 2u);
		ASSERT_TRUE(initializations[0].clientConfig && initializations[1].clientConfig);
		// The observer is the object the client reports to; the same pointer in both starts shows
		// that the second one didn't bring its own.
		EXPECT_EQ(initializations[0].clientConfig->observer, initializations[1].clientConfig->observer);
	}
	// The destruction is waited for, as it may finish after the output is gone. The exact count
	// below then catches a second one.
	EXPECT_TRUE(companionCounts().waitForDestroyed(destroyedBefore + 1));
	EXPECT_EQ(companionCounts().destroyed.load(), destroyedBefore + 1);
}

TEST_F(ModuleConfiguration, HoldsAnExistingPrivateCompanionSourceOfTheSameName)
{
	obs_source_t *existing = obs_source_create_private(kCompanionTypeId, kCompanionDisplayName, nullptr);
	ASSERT_NE(existing, nullptr);
	// Read after the test has made its own source, so any further creation would come from the
	// output.
	const int createdBefore = companionCounts().created.load();
	const int destroyedBefore = companionCounts().destroyed.load();
	{
		TestOutput output;
		runOnce(output);
		// Drops the test's reference while the output lives. The source must survive on the
		// reference the output took, and go only when the output does.
		obs_source_release(existing);
		EXPECT_EQ(companionCounts().created.load(), createdBefore);
		EXPECT_EQ(companionCounts().destroyed.load(), destroyedBefore);
	}
	EXPECT_TRUE(companionCounts().waitForDestroyed(destroyedBefore + 1));
	EXPECT_EQ(companionCounts().destroyed.load(), destroyedBefore + 1);
}

} // namespace
