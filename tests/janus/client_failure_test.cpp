// Each way a run with Janus fails, once, with the code it fails with: no Janus at all, a
// join refused for its pin, Janus gone while publishing.

#include <csignal>

#include "client_fixture.h"
#include "qxrtc/failure_detail.h"

namespace qxtest {
namespace {

using JanusFailureTest = JanusClientTest;

// Run in a sandbox without Janus: nothing listens on the WebSocket port.
TEST_F(JanusFailureTest, LoginFailsAtOnceWithoutJanusAndNoRoomIsMade)
{
	client->login("user-" + roomName(), "secret-token-1234");
	ASSERT_TRUE(clientObserver.heard.waitFor("login-failed"));
	EXPECT_EQ(clientObserver.heard.count("login-success"), 0);
	EXPECT_NE(logText().find("login failed: the WebSocket to Janus failed"), std::string::npos) << logText();
	// The reason is the client's failure detail too; no server gave a code.
	QxrtcFailureDetail detail{};
	detail.structSize = sizeof(detail);
	ASSERT_EQ(qxrtc_failure_detail(static_cast<const void *>(client), &detail), 0);
	EXPECT_EQ(detail.code, 0);
	EXPECT_NE(std::string(detail.text).find("the WebSocket to Janus failed"), std::string::npos) << detail.text;

	const qxrtc::RoomConfig room{.roomName = roomName(),
				     .roomLabel = "label",
				     .roomFlag = false,
				     .roomKind = 1,
				     .serviceAddress = "qxrtc://127.0.0.1:2000/live?key",
				     .closingFlags = {false, true}};
	client->createRoom(&room);
	ASSERT_TRUE(clientObserver.heard.waitFor("create-room-failed"));
	std::lock_guard lock(clientObserver.mutex);
	ASSERT_EQ(clientObserver.failures.size(), 1u);
	EXPECT_EQ(clientObserver.failures[0].first, qxrtc_janus::kErrorDisconnected);
	EXPECT_EQ(logText().find("?key"), std::string::npos) << logText();
}

struct PinCase {
	const char *name;
	const char *pin; // given in the publish options; null: none
	int janusCode;   // Janus's answer to the join: 0 for joined
};

class JanusPinTest : public JanusClientTest, public ::testing::WithParamInterface<PinCase> {};

// The room is made with a pin by Janus's API directly; the library finds it there (427).
TEST_P(JanusPinTest, JoinTakesThePinFromThePublishOptions)
{
	const PinCase &param = GetParam();
	const std::string name = roomName();
	JanusProbe probe;
	ASSERT_TRUE(probe.open());
	ASSERT_TRUE(probe.request({{"request", "create"}, {"room", name}, {"pin", "right-pin"}}).ok());
	ASSERT_TRUE(login());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(name);
	ASSERT_TRUE(room);
	RoomObserver roomObserver;
	room->setObserver(&roomObserver);
	qxrtc::JoinList publishOptions;
	if (param.pin) {
		publishOptions.emplace_back("pin", param.pin);
	}
	MediaPusher pusher(client->createLocalStream());
	room->join(publishOptions, {});
	const bool joins = param.janusCode == 0;
	ASSERT_TRUE(roomObserver.heard.waitFor(joins ? "join-success" : "join-failed"));
	room->leave(true);
	ASSERT_TRUE(roomObserver.heard.waitFor("leave-success"));
	EXPECT_EQ(roomObserver.heard.count("join-success") + roomObserver.heard.count("join-failed"), 1);
	const std::string log = logText();
	QxrtcFailureDetail detail{};
	detail.structSize = sizeof(detail);
	const int found = qxrtc_failure_detail(static_cast<const qxrtc::IRoom *>(room.get()), &detail);
	if (joins) {
		EXPECT_EQ(found, -1);
	} else {
		EXPECT_NE(log.find("[3] janus: join of room " + name + " failed: Janus error " +
				   std::to_string(param.janusCode) + ":"),
			  std::string::npos)
		    << log;
		ASSERT_EQ(found, 0);
		EXPECT_EQ(detail.code, param.janusCode);
	}
	EXPECT_EQ(log.find("right-pin"), std::string::npos) << log;
	room->setObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Pins, JanusPinTest,
			 ::testing::Values(PinCase{"Right", "right-pin", 0}, PinCase{"Wrong", "wrong-pin", 433},
					   PinCase{"None", nullptr, 429}),
			 [](const ::testing::TestParamInfo<PinCase> &pinCase) { return pinCase.param.name; });

// Run alone in its sandbox: it kills that sandbox's Janus.
TEST_F(JanusFailureTest, JanusKilledWhilePublishingInterruptsOnceAndEverythingStillEnds)
{
	const std::string janusPid = environmentOr("QX_JANUS_PID", "");
	ASSERT_FALSE(janusPid.empty());
	ASSERT_TRUE(login());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
	ASSERT_TRUE(room);
	RoomObserver roomObserver;
	room->setObserver(&roomObserver);
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
	const QxrtcJanusStats before = janusStats();
	{
		MediaPusher pusher(stream);
		room->join({}, {});
		// The join is confirmed once Janus has the PeerConnection up.
		ASSERT_TRUE(roomObserver.heard.waitFor("join-success"));
		room->startPublishing();
		ASSERT_EQ(janusStats().webrtcUps, before.webrtcUps + 1);
		ASSERT_EQ(::kill(std::stoi(janusPid), SIGKILL), 0);
		ASSERT_TRUE(roomObserver.heard.waitFor("interrupted"));
		// Media goes on being pushed into a room whose server is gone.
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		room->leave(true);
		ASSERT_TRUE(roomObserver.heard.waitFor("leave-success"));
	}
	EXPECT_EQ(roomObserver.heard.count("interrupted"), 1);
	EXPECT_EQ(roomObserver.heard.count("restored"), 0);
	room->setObserver(nullptr);
	room.reset();
	stream.reset();
	// A login now fails as promptly as with no Janus at all.
	client->login("user-again", "secret-token-1234");
	ASSERT_TRUE(clientObserver.heard.waitFor("login-failed"));
	EXPECT_NE(logText().find("[2] janus: connection of room " + roomName() + " interrupted"), std::string::npos)
	    << logText();
}

} // namespace
} // namespace qxtest
