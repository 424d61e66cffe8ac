// "on_qx_push_status" as a host application receives it: status 2 with the room's id and
// the live id once publishing runs, 4 for each way a run can fail, three entries in its call
// data; the two other declared signals stay silent.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <obs.h>

#include "module_host.h"
#include "output_probe.h"
#include "qxrtc_loopback/loopback_control.h"

namespace {

using namespace qxmoduletest;
using Entries = std::vector<std::pair<std::string, std::size_t>>;

class ModuleStatus : public ::testing::Test {
protected:
	void SetUp() override
	{
		moduleHost();
		useVideo(qxharness::VideoSettings{});
		qxrtc_loopback::reset();
	}

	static qxrtc_loopback::Script failing()
	{
		qxrtc_loopback::Script script;
		script.outcome = qxrtc_loopback::Outcome::kFail;
		script.code = -7;
		script.message = "refused";
		script.times = 1;
		return script;
	}
};

TEST_F(ModuleStatus, ReportsPublishingWithTheRoomsIdAndTheLiveId)
{
	TestOutput output;
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());

	const auto statuses = output.statuses();
	ASSERT_EQ(statuses.size(), 1u);
	const auto rooms = qxrtc_loopback::roomIds();
	ASSERT_EQ(rooms.size(), 1u);
	EXPECT_EQ(statuses[0].status, 2);
	EXPECT_EQ(statuses[0].conferenceId, rooms[0]);
	EXPECT_EQ(statuses[0].liveId, "abc");
	EXPECT_EQ(statuses[0].entries, (Entries{{"status", 8}, {"conferenceid", rooms[0].size() + 1}, {"liveid", 4}}));
}

TEST_F(ModuleStatus, ReportsEachFailedStepOnceWithStatusFour)
{
	for (const auto step :
	     {qxrtc_loopback::Step::kLogin, qxrtc_loopback::Step::kCreateRoom, qxrtc_loopback::Step::kJoin}) {
		SCOPED_TRACE(static_cast<int>(step));
		qxrtc_loopback::reset();
		qxrtc_loopback::setScript(step, failing());
		TestOutput output;
		ASSERT_TRUE(output.start());
		ASSERT_TRUE(output.waitForStatuses(1));
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		const auto statuses = output.statuses();
		ASSERT_EQ(statuses.size(), 1u);
		EXPECT_EQ(statuses[0].status, 4);
		EXPECT_EQ(statuses[0].conferenceId, "");
		EXPECT_EQ(statuses[0].liveId, "abc");
		EXPECT_EQ(statuses[0].entries, (Entries{{"status", 8}, {"conferenceid", 1}, {"liveid", 4}}));
	}
}

TEST_F(ModuleStatus, AFailureAfterASuccessKeepsTheEarlierConferenceId)
{
	TestOutput output;
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	output.stop();
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());

	qxrtc_loopback::setScript(qxrtc_loopback::Step::kJoin, failing());
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(2));
	const auto statuses = output.statuses();
	const auto rooms = qxrtc_loopback::roomIds();
	ASSERT_EQ(rooms.size(), 2u);
	EXPECT_EQ(statuses[1].status, 4);
	EXPECT_EQ(statuses[1].conferenceId, rooms[0]);
}

TEST_F(ModuleStatus, AKeyWithoutMarkSendsAnEmptyLiveId)
{
	TestOutput output(
	    TestOutput::Options{.loginPin = {}, .attachService = true, .url = "rtc://room.example/", .key = "plain"});
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	const auto statuses = output.statuses();
	EXPECT_EQ(statuses[0].liveId, "");
	EXPECT_EQ(statuses[0].entries.back(), (std::pair<std::string, std::size_t>{"liveid", 1}));
}

TEST_F(ModuleStatus, AStartThePublisherRefusesLeavesCaptureForTheHostsStop)
{
	qxrtc_loopback::Script refuse;
	refuse.code = -3;
	refuse.times = 1;
	qxrtc_loopback::setScript(qxrtc_loopback::Step::kInitialize, refuse);
	TestOutput output;
	EXPECT_FALSE(output.start());
	EXPECT_TRUE(obs_output_active(output.get()));
	output.stop();
	EXPECT_FALSE(obs_output_active(output.get()));
	EXPECT_TRUE(output.statuses().empty());
}

TEST_F(ModuleStatus, DeclaresTheTwoOtherSignalsAndNeverEmitsThem)
{
	int otherSignals = 0;
	const auto count = [](void *param, calldata_t *) { ++*static_cast<int *>(param); };
	const std::size_t from = qxharness::LogCapture::instance().mark();
	TestOutput output;
	signal_handler_t *signals = obs_output_get_signal_handler(output.get());
	signal_handler_connect(signals, "on_qx_push_linkstream_status", count, &otherSignals);
	signal_handler_connect(signals, "on_qx_push_media_event", count, &otherSignals);
	EXPECT_TRUE(
	    qxharness::LogCapture::instance()
		.texts([](const qxharness::LogLine &line) { return line.text.find("not found") != std::string::npos; },
		       from)
		.empty());

	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	output.stop();
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	signal_handler_disconnect(signals, "on_qx_push_linkstream_status", count, &otherSignals);
	signal_handler_disconnect(signals, "on_qx_push_media_event", count, &otherSignals);
	EXPECT_EQ(otherSignals, 0);
}

} // namespace
