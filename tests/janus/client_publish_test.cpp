// The library against a real Janus: a publisher's whole run, with Janus's own word that the
// publisher is in the room and that media reaches it.

#include "client_fixture.h"

namespace qxtest {
namespace {

class JanusPublishTest : public JanusClientTest {
protected:
	// Joins `room` with test media flowing, as a publisher does (the join publishes), until
	// Janus receives it, checks Janus lists the publisher, and leaves.
	void publishOnce(qxrtc::IRoom &room, int32_t format = qxrtc::kVideoFormatI420)
	{
		RoomObserver roomObserver;
		room.setObserver(&roomObserver);
		qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
		ASSERT_TRUE(stream);
		stream->enableTracks(true, true);
		stream->setAudioFormat(true, 48000, 2);
		const QxrtcJanusStats before = janusStats();
		{
			MediaPusher pusher(stream, format);
			room.join({}, {});
			ASSERT_TRUE(roomObserver.heard.waitFor("join-success"));
			room.startPublishing();
			room.setVideoProfile(MediaRecords::kWidth, MediaRecords::kHeight, 30);
			const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
			// Janus says it receives both audio and video.
			while (janusStats().mediaReceiving < before.mediaReceiving + 2 &&
			       std::chrono::steady_clock::now() < deadline) {
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			const QxrtcJanusStats during = janusStats();
			EXPECT_EQ(during.webrtcUps, before.webrtcUps + 1);
			EXPECT_GE(during.mediaReceiving, before.mediaReceiving + 2);
			JanusProbe probe;
			ASSERT_TRUE(probe.open());
			EXPECT_EQ(probe.publishers(room.roomId()), 1);
			room.leave(true);
			ASSERT_TRUE(roomObserver.heard.waitFor("leave-success"));
			EXPECT_EQ(probe.publishers(room.roomId()), 0);
		}
		const QxrtcJanusStats after = janusStats();
		EXPECT_GT(after.videoPushed, before.videoPushed);
		EXPECT_GT(after.audioPushed, before.audioPushed);
		EXPECT_EQ(after.videoRejected, before.videoRejected);
		EXPECT_EQ(roomObserver.heard.count("interrupted"), 0);
		EXPECT_EQ(roomObserver.heard.count("join-failed"), 0);
		room.setObserver(nullptr);
		std::printf("offer after %lld ms, webrtcup after %lld ms\n", static_cast<long long>(after.lastOfferMs),
			    static_cast<long long>(after.lastWebrtcUpMs));
	}
};

TEST_F(JanusPublishTest, PublishesIntoTheRoomAndLeavesIt)
{
	ASSERT_TRUE(login());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
	ASSERT_TRUE(room);
	EXPECT_EQ(room->roomId(), roomName());
	publishOnce(*room);
	room.reset();
	// The log has each step and none of the secrets.
	const std::string log = logText();
	EXPECT_NE(log.find("joined room " + roomName()), std::string::npos) << log;
	EXPECT_EQ(log.find("secret-token-1234"), std::string::npos) << log;
	EXPECT_EQ(log.find("stream-key-secret"), std::string::npos) << log;
}

TEST_F(JanusPublishTest, ThreeStartStopCyclesInOneRoom)
{
	// The host's two formats take turns.
	const int32_t formats[] = {qxrtc::kVideoFormatNV12, qxrtc::kVideoFormatI420, qxrtc::kVideoFormatNV12};
	for (int cycle = 0; cycle < 3; ++cycle) {
		SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
		ASSERT_TRUE(login());
		// From the second cycle on the room exists: Janus's 427 counts as success.
		qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
		ASSERT_TRUE(room);
		publishOnce(*room, formats[cycle]);
	}
}

TEST_F(JanusPublishTest, OthersJoiningAndLeavingTheRoomAreHeard)
{
	ASSERT_TRUE(login());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
	ASSERT_TRUE(room);
	RoomObserver roomObserver;
	room->setObserver(&roomObserver);
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
	MediaPusher pusher(stream);
	room->join({}, {});
	ASSERT_TRUE(roomObserver.heard.waitFor("join-success"));
	const int64_t liveBefore = janusStats().liveObjects;
	{
		JanusProbe other;
		ASSERT_TRUE(other.open());
		const qxrtc_janus::Reply joined = other.request(
		    {{"request", "join"}, {"ptype", "publisher"}, {"room", roomName()}, {"display", "other"}});
		ASSERT_TRUE(joined.ok()) << joined.errorText;
		ASSERT_TRUE(roomObserver.heard.waitFor("participant-joined"));
		ASSERT_TRUE(other.request({{"request", "leave"}}).ok());
		ASSERT_TRUE(roomObserver.heard.waitFor("participant-left"));
	}
	// The observer let go of the participants it was handed.
	EXPECT_EQ(janusStats().liveObjects, liveBefore);
	room->leave(true);
	ASSERT_TRUE(roomObserver.heard.waitFor("leave-success"));
	room->setObserver(nullptr);
}

} // namespace
} // namespace qxtest
