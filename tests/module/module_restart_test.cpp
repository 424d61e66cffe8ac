// The host stops an output while its join is unanswered, and starts it again: the stopped
// run leaves every room it joined or tried to join and reports nothing, and the next start
// publishes once that run has ended, with the media the host set up for it.

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <obs.h>

#include "module_host.h"
#include "output_probe.h"
#include "qxrtc_loopback/loopback_control.h"

namespace {

using namespace qxmoduletest;
using qxrtc_loopback::CallKind;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Script;
using qxrtc_loopback::Step;

class ModuleRestart : public ::testing::Test {
protected:
	void SetUp() override
	{
		moduleHost();
		useVideo(qxheadless::VideoSettings{});
		holdTheNextJoin();
	}

	static void holdTheNextJoin()
	{
		qxrtc_loopback::reset();
		Script hold;
		hold.outcome = Outcome::kHold;
		hold.times = 1;
		qxrtc_loopback::setScript(Step::kJoin, hold);
	}

	// The rooms that calls of `kind` were made on.
	static std::set<std::string> roomsOf(CallKind kind)
	{
		std::set<std::string> rooms;
		for (const qxrtc_loopback::Call &call : qxrtc_loopback::callsOf(kind)) {
			rooms.insert(call.roomId);
		}
		return rooms;
	}

	// Every room a join was tried in was left too.
	static void expectEveryJoinedRoomLeft()
	{
		const std::set<std::string> joined = roomsOf(CallKind::kRoomJoin);
		const std::set<std::string> left = roomsOf(CallKind::kRoomLeave);
		EXPECT_FALSE(joined.empty());
		for (const std::string &room : joined) {
			EXPECT_TRUE(left.count(room) == 1) << room << " was joined and never left";
		}
	}
};

TEST_F(ModuleRestart, AStopDuringTheJoinLeavesTheRoomWhateverTheJoinsAnswerAndReportsNothing)
{
	const struct {
		const char *name;
		Outcome answer;
	} cases[] = {{"joined after the stop", Outcome::kSucceed}, {"refused after the stop", Outcome::kFail}};
	for (const auto &row : cases) {
		SCOPED_TRACE(row.name);
		holdTheNextJoin();
		HostFrames frames;
		TestOutput output;
		ASSERT_TRUE(output.start());
		ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(Step::kJoin));
		output.stop();
		Script answer;
		answer.outcome = row.answer;
		ASSERT_TRUE(qxrtc_loopback::answerHeld(Step::kJoin, answer));
		const std::vector<std::string> rooms = qxrtc_loopback::roomIds();
		ASSERT_EQ(rooms.size(), 1u);
		ASSERT_TRUE(frames.waitUntil([&] { return publisherLeft(rooms[0]); }));

		expectEveryJoinedRoomLeft();
		EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kRoomStartPublishing).empty());
		EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kRoomSetVideoProfile).empty());
		EXPECT_EQ(output.statusCount(), 0u);
	}
}

// The new start runs on the host's thread (configuring the output and the publisher's media)
// while the library answers the stopped run's join on its own: the stopped run leaves its room
// unpublished, and the new run publishes the media of the new start.
TEST_F(ModuleRestart, AStartWhileTheStoppedJoinIsAnsweredPublishesOnceThatRunHasLeft)
{
	TestOutput output;
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(Step::kJoin));
	output.stop();

	qxheadless::VideoSettings video;
	video.width = 320;
	video.height = 180;
	useVideo(video);
	// The reset replaced the video mix: point the output at the new one, as a host does.
	obs_output_set_media(output.get(), obs_get_video(), obs_get_audio());
	// After the reset: libobs's raw callbacks belong to the video mix it replaced.
	HostFrames frames;
	std::thread answering([] { EXPECT_TRUE(qxrtc_loopback::answerHeld(Step::kJoin, Script{})); });
	const bool started = output.start();
	answering.join();
	ASSERT_TRUE(started);

	const std::optional<PushStatus> status = output.waitForStatus(0);
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(status->status, qx_push_status::kPublishing);
	const std::vector<std::string> rooms = qxrtc_loopback::roomIds();
	ASSERT_EQ(rooms.size(), 2u);
	EXPECT_EQ(status->conferenceId, rooms[1]);
	EXPECT_TRUE(publisherLeft(rooms[0])) << "the second run began before the first had left";

	const std::vector<qxrtc_loopback::Call> profiles = qxrtc_loopback::callsOf(CallKind::kRoomSetVideoProfile);
	ASSERT_EQ(profiles.size(), 1u);
	EXPECT_EQ(profiles[0].roomId, rooms[1]);
	EXPECT_EQ(profiles[0].width, 320);
	EXPECT_EQ(profiles[0].height, 180);
	EXPECT_EQ(roomsOf(CallKind::kRoomStartPublishing), std::set<std::string>{rooms[1]});

	output.stop();
	ASSERT_TRUE(frames.waitUntil([&] { return publisherLeft(rooms[1]); }));
	expectEveryJoinedRoomLeft();
	EXPECT_EQ(output.statusCount(), 1u);
}

// libobs calls the output's start also while it is active. That start is refused and touches
// nothing: the media threads go on reading the size and format of the running start.
TEST_F(ModuleRestart, AStartOfAnActiveOutputIsRefusedAndLeavesItsRunAlone)
{
	qxrtc_loopback::reset();
	HostFrames frames;
	TestOutput output;
	ASSERT_TRUE(output.start());
	const std::optional<PushStatus> status = output.waitForStatus(0);
	ASSERT_TRUE(status.has_value());
	ASSERT_EQ(status->status, qx_push_status::kPublishing);
	const std::string room = status->conferenceId;
	const std::size_t from = qxheadless::LogCapture::instance().mark();
	const std::size_t initializes = qxrtc_loopback::callsOf(CallKind::kInitialize).size();

	EXPECT_FALSE(obs_output_start(output.get()));
	EXPECT_TRUE(obs_output_active(output.get())) << "capture goes on";
	EXPECT_EQ(countLines(LOG_WARNING, "rtc-output start refused: the output is already active", from), 1u);
	const int64_t before = qxrtc_loopback::mediaStats(room).video.accepted;
	ASSERT_TRUE(frames.waitUntil([&] { return qxrtc_loopback::mediaStats(room).video.accepted > before + 2; }));
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kInitialize).size(), initializes) << "no second run";
	EXPECT_EQ(qxrtc_loopback::mediaStats(room).video.rejected, 0);
	EXPECT_EQ(output.statusCount(), 1u);

	output.stop();
	ASSERT_TRUE(frames.waitUntil([&] { return publisherLeft(room); }));
	// Stopped, it starts again.
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(2));
	EXPECT_EQ(output.statuses()[1].status, qx_push_status::kPublishing);
}

} // namespace
