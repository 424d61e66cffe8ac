// The live publish after a confirmed join: what takes it away from Janus is an interruption,
// told once, and not a second join answer.

#include "client_fixture.h"

namespace qxtest {
namespace {

using JanusLiveTest = JanusClientTest;

// The room has no secret, so the probe may kick the library's publisher out of it: Janus then
// removes it and hangs its PeerConnection up, which nothing here brings back.
TEST_F(JanusLiveTest, AKickFromTheRoomInterruptsThePublishOnce)
{
	ASSERT_TRUE(login());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
	ASSERT_TRUE(room);
	RoomObserver roomObserver;
	room->setObserver(&roomObserver);
	const QxrtcJanusStats before = janusStats();
	{
		MediaPusher pusher(client->createLocalStream());
		room->join({}, {});
		ASSERT_TRUE(roomObserver.heard.waitFor("join-success"));
		room->startPublishing();
		JanusProbe probe;
		ASSERT_TRUE(probe.open());
		const qxrtc_janus::Reply listed =
		    probe.request({{"request", "listparticipants"}, {"room", roomName()}});
		const nlohmann::json participants = listed.data.value("participants", nlohmann::json::array());
		ASSERT_EQ(participants.size(), 1u) << listed.data.dump();
		const qxrtc_janus::Reply kicked =
		    probe.request({{"request", "kick"}, {"room", roomName()}, {"id", participants[0]["id"]}});
		ASSERT_TRUE(kicked.ok()) << kicked.errorText;
		ASSERT_TRUE(roomObserver.heard.waitFor("interrupted"));
		room->leave(true);
		ASSERT_TRUE(roomObserver.heard.waitFor("leave-success"));
	}
	EXPECT_EQ(roomObserver.heard.count("interrupted"), 1);
	EXPECT_EQ(roomObserver.heard.count("restored"), 0);
	EXPECT_EQ(roomObserver.heard.count("join-success"), 1);
	EXPECT_EQ(roomObserver.heard.count("join-failed"), 0);
	const QxrtcJanusStats after = janusStats();
	EXPECT_EQ(after.interruptions, before.interruptions + 1);
	EXPECT_EQ(after.restorations, before.restorations);
	room->setObserver(nullptr);
	EXPECT_NE(logText().find("[2] janus: connection of room " + roomName() + " interrupted: Janus "),
		  std::string::npos)
	    << logText();
}

} // namespace
} // namespace qxtest
