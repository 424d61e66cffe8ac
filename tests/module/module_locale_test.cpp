// The module loaded into a libobs of its own, without the companion input type and with data
// folders that lack the display name: a fresh host for each test.

#include <fstream>

#include <gtest/gtest.h>

#include <obs.h>

#include "headless/obs_host.h"
#include "qxrtc_loopback/loopback_control.h"
#include "test_types.h"

namespace {

// Holds a host of its own instead of the shared one. GoogleTest builds a new fixture object for
// each test, so libobs starts and stops around every one, and since a second libobs is refused,
// the shared host must not be running in the same process.
class ModuleElsewhere : public ::testing::Test {
protected:
	void load(const std::filesystem::path &dataDir)
	{
		// Only the service type is registered, and before the module loads; the companion input
		// type stays unknown to this libobs.
		qxmoduletest::registerTestService();
		host.loadModule(QX_RTC_OUTPUT_MODULE, dataDir);
		host.finishModuleLoading();
	}

	qxheadless::ObsHost host;
};

TEST_F(ModuleElsewhere, ShowsTheKeyWithoutALocaleFolder)
{
	// The folder is never created, so the module finds no locale file at all.
	load(host.tempDir() / "no-data");
	EXPECT_STREQ(obs_output_get_display_name("qx_rtc_output"), "Qx-Rtc-Ouput");
}

TEST_F(ModuleElsewhere, ShowsTheKeyWhenTheLocaleFileLacksIt)
{
	const auto dataDir = host.tempDir() / "data";
	std::filesystem::create_directories(dataDir / "locale");
	// The temporary stream closes at the end of this statement, so the file is complete on disk
	// before the module reads it.
	std::ofstream(dataDir / "locale" / "en-US.ini") << "Other.Key=\"Something else\"\n";
	load(dataDir);
	EXPECT_STREQ(obs_output_get_display_name("qx_rtc_output"), "Qx-Rtc-Ouput");
}

TEST_F(ModuleElsewhere, StartsWithoutTheCompanionInputType)
{
	load(QX_RTC_OUTPUT_DATA_DIR);
	qxrtc_loopback::reset();
	obs_data_t *settings = obs_data_create();
	obs_output_t *output = obs_output_create("qx_rtc_output", "no companion", settings, nullptr);
	obs_data_set_string(settings, "url", "rtc://room.example/");
	obs_data_set_string(settings, "key", "abc?x");
	obs_service_t *service = obs_service_create(qxmoduletest::kTestServiceId, "service", settings, nullptr);
	obs_data_release(settings);
	obs_output_set_service(output, service);

	EXPECT_TRUE(obs_output_start(output));
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	obs_output_stop(output);
	obs_output_release(output);
	obs_service_release(service);
	// One login shows that the start went all the way to the client although no companion source
	// could be made.
	EXPECT_EQ(qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kLogin).size(), 1u);
}

} // namespace
