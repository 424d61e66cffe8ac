// The output type's callbacks as the host calls them: their log lines, in order and at
// their levels, and what each does with a null instance.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <obs.h>

#include "module_host.h"
#include "output_probe.h"
#include "qxrtc_loopback/loopback_control.h"
#include "registration_spy.h"

namespace {

using namespace qxmoduletest;
using Lines = std::vector<std::string>;

class ModuleCallbacks : public ::testing::Test {
protected:
	void SetUp() override
	{
		moduleHost();
		qxrtc_loopback::reset();
		from = qxheadless::LogCapture::instance().mark();
	}

	std::size_t from = 0;
};

TEST_F(ModuleCallbacks, LogCreateStartStopDestroyInOrder)
{
	{
		TestOutput output;
		ASSERT_TRUE(output.start());
		// The run's own line comes with its status: waited for, so that it comes before the stop.
		ASSERT_TRUE(output.waitForStatuses(1));
		output.stop();
	}
	const auto rooms = qxrtc_loopback::roomIds();
	ASSERT_EQ(rooms.size(), 1u);
	// The status line comes from the publisher's worker, so it may come before the start
	// callback's own line: it is checked apart from the callbacks' order.
	Lines callbacks = moduleLines(from);
	const std::string publishing = "300 rtc-output publishing in room " + rooms[0];
	const auto status = std::find(callbacks.begin(), callbacks.end(), publishing);
	ASSERT_NE(status, callbacks.end());
	EXPECT_LT(status - callbacks.begin(),
		  std::find(callbacks.begin(), callbacks.end(), "300 rtc-output stop") - callbacks.begin());
	callbacks.erase(status);
	EXPECT_EQ(callbacks, (Lines{"300 rtc-output create", "100 try start qx push plugin 22", "300 rtc-output start",
				    "300 rtc-output stop", "300 rtc-output destroy"}));
}

TEST_F(ModuleCallbacks, DestroyWithoutStartTouchesNoPublisher)
{
	{
		TestOutput output;
	}
	EXPECT_EQ(moduleLines(from), (Lines{"300 rtc-output create", "300 rtc-output destroy"}));
	EXPECT_TRUE(qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kInitialize).empty());
}

TEST_F(ModuleCallbacks, UpdateOnlyLogsAndLeavesTheRunningStartAlone)
{
	TestOutput output(TestOutput::Options{.loginPin = "first"});
	ASSERT_TRUE(output.start());
	obs_data_t *changed = obs_data_create();
	obs_data_set_string(changed, "login_pin", "second");
	const std::size_t beforeUpdate = qxheadless::LogCapture::instance().mark();
	obs_output_update(output.get(), changed);
	obs_data_release(changed);
	EXPECT_EQ(moduleLines(beforeUpdate), (Lines{"300 rtc_output update"}));

	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	const auto logins = qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kLogin);
	ASSERT_EQ(logins.size(), 1u);
	EXPECT_EQ(logins[0].userId, "abc_first");
	EXPECT_EQ(qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kInitialize).size(), 1u);
}

TEST_F(ModuleCallbacks, NullInstancesAreRefusedOrIgnored)
{
	const auto registered = registeredOutput("qx_rtc_output");
	ASSERT_TRUE(registered.has_value());
	const obs_output_info &info = registered->info;

	EXPECT_FALSE(info.start(nullptr));
	info.stop(nullptr, 0);
	info.update(nullptr, nullptr);
	info.raw_video(nullptr, nullptr);
	info.raw_audio(nullptr, nullptr);
	info.destroy(nullptr);

	EXPECT_EQ(moduleLines(from), (Lines{"200 rtc-output sdk client is nullptr", "300 rtc-output destroy"}));
}

TEST_F(ModuleCallbacks, StartWithoutAServiceFailsBeforeCaptureAndPublisher)
{
	TestOutput output(TestOutput::Options{.loginPin = {}, .attachService = false});
	EXPECT_FALSE(output.start());
	EXPECT_FALSE(obs_output_active(output.get()));
	EXPECT_EQ(moduleLines(from), (Lines{"300 rtc-output create", "100 RtcSdkClient init null service failed",
					    "100 RtcSdkClient init error,satrt failed"}));
	EXPECT_TRUE(qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kInitialize).empty());
	EXPECT_EQ(qxrtc_loopback::clientObserver(), nullptr);
}

} // namespace
