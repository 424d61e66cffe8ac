// A join means a confirmed publish: a publish Janus refuses after the join succeeded fails the
// join once, with Janus's code in the room's failure detail, and a join that succeeds does so
// only once Janus has the PeerConnection up, over the candidates Janus trickled.

#include <cstdlib>

#include "client_fixture.h"
#include "janus_settings.h"
#include "qx_base/step_timeout.h"
#include "qxrtc/failure_detail.h"

namespace qxtest {
namespace {

std::optional<QxrtcFailureDetail> failureDetail(const void *object)
{
	QxrtcFailureDetail detail{};
	detail.structSize = sizeof(detail);
	if (qxrtc_failure_detail(object, &detail) != 0) {
		return std::nullopt;
	}
	return detail;
}

// Sets an environment variable for the scope of a test.
class ScopedVariable {
public:
	ScopedVariable(const char *variable, const char *value) : name(variable) { setenv(name, value, 1); }
	~ScopedVariable() { unsetenv(name); }
	ScopedVariable(const ScopedVariable &) = delete;
	ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
	const char *name;
};

class JanusRefusalTest : public JanusClientTest {
protected:
	// A login and a room for `name`, joined with a stream of test media; waits for the answer.
	struct Attempt {
		qxrtc::CountedRef<qxrtc::IRoom> room;
		qxrtc::CountedRef<qxrtc::ILocalStream> stream;
		std::unique_ptr<MediaPusher> pusher;
		RoomObserver observer;
	};

	std::unique_ptr<Attempt> joinWithMedia(const std::string &name)
	{
		auto attempt = std::make_unique<Attempt>();
		if (!login()) {
			ADD_FAILURE() << "no login";
			return attempt;
		}
		attempt->room = createRoom(name);
		if (!attempt->room) {
			ADD_FAILURE() << "no room";
			return attempt;
		}
		attempt->room->setObserver(&attempt->observer);
		attempt->stream = client->createLocalStream();
		attempt->pusher = std::make_unique<MediaPusher>(attempt->stream);
		attempt->room->join({}, {});
		return attempt;
	}

	void leave(Attempt &attempt)
	{
		attempt.room->leave(true);
		EXPECT_TRUE(attempt.observer.heard.waitFor("leave-success"));
		attempt.pusher.reset();
		attempt.room->setObserver(nullptr);
	}
};

struct RefusalCase {
	const char *name;
	// The room as the probe makes it over Janus's API before the library's publisher comes.
	const char *roomVideoCodec;
	// Publishers that publish into the room first, each through the library.
	int earlierPublishers;
	int janusCode;
};

class JanusRefusalCaseTest : public JanusRefusalTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(JanusRefusalCaseTest, APublishJanusRefusesFailsTheJoinOnceWithJanusCode)
{
	const RefusalCase &param = GetParam();
	const std::string name = roomName();
	// The room's limit is the library's setting: the room is made by the library's first login.
	const ScopedVariable publishers(qxrtc_janus::kRoomPublishersVariable, "1");
	if (param.roomVideoCodec) {
		JanusProbe probe;
		ASSERT_TRUE(probe.open());
		ASSERT_TRUE(probe
				.request({{"request", "create"},
					  {"room", name},
					  {"publishers", 1},
					  {"videocodec", param.roomVideoCodec}})
				.ok());
	}
	std::vector<std::unique_ptr<Attempt>> earlier;
	for (int i = 0; i < param.earlierPublishers; ++i) {
		earlier.push_back(joinWithMedia(name));
		ASSERT_TRUE(earlier.back()->observer.heard.waitFor("join-success"));
	}
	const std::unique_ptr<Attempt> refused = joinWithMedia(name);
	ASSERT_TRUE(refused->room);
	ASSERT_TRUE(refused->observer.heard.waitFor("join-failed"));
	const std::optional<QxrtcFailureDetail> detail =
	    failureDetail(static_cast<const qxrtc::IRoom *>(refused->room.get()));
	ASSERT_TRUE(detail.has_value());
	EXPECT_EQ(detail->code, param.janusCode);
	const std::string text = detail->text;
	EXPECT_NE(text.find("Janus error " + std::to_string(param.janusCode) + ":"), std::string::npos) << text;
	leave(*refused);
	for (const std::unique_ptr<Attempt> &attempt : earlier) {
		EXPECT_EQ(attempt->observer.heard.count("interrupted"), 0);
		leave(*attempt);
	}
	EXPECT_EQ(refused->observer.heard.count("join-failed"), 1);
	EXPECT_EQ(refused->observer.heard.count("join-success"), 0);
	EXPECT_EQ(refused->observer.heard.count("interrupted"), 0);
	EXPECT_NE(logText().find("join of room " + name + " failed: the publish was refused: Janus error " +
				 std::to_string(param.janusCode)),
		  std::string::npos)
	    << logText();
}

INSTANTIATE_TEST_SUITE_P(Refusals, JanusRefusalCaseTest,
			 ::testing::Values(RefusalCase{"RoomAtItsPublisherLimit", nullptr, 1, 432},
					   RefusalCase{"RoomForAnotherCodec", "h264", 0, 430}),
			 [](const ::testing::TestParamInfo<RefusalCase> &refusal) { return refusal.param.name; });

TEST_F(JanusRefusalTest, TheJoinSucceedsOnceJanusHasThePeerConnectionUpOverTrickledCandidates)
{
	const QxrtcJanusStats before = janusStats();
	const std::unique_ptr<Attempt> attempt = joinWithMedia(roomName());
	ASSERT_TRUE(attempt->room);
	ASSERT_TRUE(attempt->observer.heard.waitFor("join-success"));
	EXPECT_GE(attempt->observer.atSuccess.webrtcUps, before.webrtcUps + 1);
	// Janus runs with full trickle: its candidates come as events, not in its answer.
	EXPECT_GT(attempt->observer.atSuccess.remoteCandidates, before.remoteCandidates);
	EXPECT_FALSE(failureDetail(static_cast<const qxrtc::IRoom *>(attempt->room.get())).has_value());
	// The publish is the join's: a start of publishing adds no PeerConnection.
	attempt->room->startPublishing();
	JanusProbe probe;
	ASSERT_TRUE(probe.open());
	EXPECT_EQ(probe.publishers(roomName()), 1);
	leave(*attempt);
	EXPECT_EQ(janusStats().webrtcUps, before.webrtcUps + 1);
	EXPECT_EQ(attempt->observer.heard.count("join-failed"), 0);
}

// Without media webrtcbin makes no offer: nothing confirms the publish, and the join fails
// once the requests' deadline (the step timeout and a margin) has passed.
TEST_F(JanusRefusalTest, AJoinThatIsNeverConfirmedFailsOnceAtTheDeadline)
{
	const ScopedVariable stepTimeout(qx_step_timeout::kVariable, "1");
	ASSERT_TRUE(login());
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom(roomName());
	ASSERT_TRUE(room);
	RoomObserver observer;
	room->setObserver(&observer);
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
	room->join({}, {});
	ASSERT_TRUE(observer.heard.waitFor("join-failed"));
	const std::optional<QxrtcFailureDetail> detail = failureDetail(static_cast<const qxrtc::IRoom *>(room.get()));
	ASSERT_TRUE(detail.has_value());
	EXPECT_EQ(detail->code, 0);
	const std::string expected =
	    "the publish was not confirmed within " + std::to_string(1 + qxrtc_janus::kRequestMargin.count()) + " ms";
	EXPECT_EQ(std::string(detail->text), expected);
	room->leave(true);
	ASSERT_TRUE(observer.heard.waitFor("leave-success"));
	EXPECT_EQ(observer.heard.count("join-failed"), 1);
	EXPECT_EQ(observer.heard.count("join-success"), 0);
	room->setObserver(nullptr);
}

} // namespace
} // namespace qxtest
