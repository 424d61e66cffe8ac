// Publishers destroyed while the library is still delivering a burst of notifications to them
// from its own thread, right after a start, a stop, a start that waits, or with a second
// publisher waiting for the client: no handler may run and no listener call may come once
// destruction has returned, and every counted object that the notifications carried is
// released. And a notification the state machine refuses leaves the run's report its own.

#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "faults_support.h"
#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::Notification;

// Fails the test if it hears anything after `close`.
class ClosingListener final : public QxrtcPublisherListener {
public:
	virtual ~ClosingListener() = default;

	void close() { open = false; }
	void reopen() { open = true; }

	void onRoomCreated(const std::string &) override { check(); }
	void onPublishResult(int32_t, const std::string &, const std::string &) override { check(); }
	void onReservedA() override { check(); }
	void onReservedB() override { check(); }
	void onLog(const std::string &) override { check(); }
	void onConnectionInterrupted(const std::string &) override { check(); }
	void onConnectionRestored(const std::string &) override { check(); }

private:
	void check() const { EXPECT_TRUE(open.load()) << "the listener was called after its publisher was destroyed"; }

	std::atomic<bool> open{true};
};

// What a round does between the start and the destruction.
enum class Round {
	kNothing,
	kStop,
	// The start waits for the stopped run, or begins a new one.
	kStopAndStartAgain,
	// A second publisher waits for the client's turn; either goes first.
	kSecondPublisherWaits,
	kCount
};

TEST(PublisherUnderFireTest, DestroyedWhileTheLibraryDelivers)
{
	qxrtc_loopback::reset();
	const long rounds = qxfaults::environmentNumber("QX_UNDER_FIRE_ROUNDS", 1000);
	std::mt19937 random(static_cast<std::mt19937::result_type>(rounds));
	std::uniform_int_distribution<int> anyNotification(0, static_cast<int>(Notification::kConnectionRestored));
	ClosingListener listener;
	ClosingListener secondListener;
	for (long round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
		const auto kind = static_cast<Round>(round % static_cast<long>(Round::kCount));
		SCOPED_TRACE("round " + std::to_string(round));
		listener.reopen();
		secondListener.reopen();
		auto publisher = std::make_unique<QXRtcPublisher>(&listener);
		publisher->configureMedia(640, 360, 30, 48000, 2);
		ASSERT_TRUE(publisher->start("1234", "token", "live", "rtc://fire/?key"));
		std::unique_ptr<QXRtcPublisher> second;
		if (kind == Round::kSecondPublisherWaits) {
			second = std::make_unique<QXRtcPublisher>(&secondListener);
			second->configureMedia(640, 360, 30, 48000, 2);
			ASSERT_TRUE(second->start("1234", "token", "second", "rtc://fire/?key"));
		}
		for (int n = 0; n < 24; ++n) {
			qxrtc_loopback::fire(static_cast<Notification>(anyNotification(random)));
		}
		if (kind == Round::kStop || kind == Round::kStopAndStartAgain) {
			publisher->stop();
		}
		if (kind == Round::kStopAndStartAgain) {
			ASSERT_TRUE(publisher->start("1234", "token", "again", "rtc://fire/?key"));
		}
		if (second && round / static_cast<long>(Round::kCount) % 2 == 1) {
			second.reset();
			secondListener.close();
		}
		publisher.reset();
		listener.close();
		second.reset();
		secondListener.close();
	}
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
	qxfaults::expectCountedObjectsBalanced();
}

// A room failure the library reports while no room creation is in flight is refused by the
// state machine; the run's own failure must still be told as itself.
TEST(PublisherUnderFireTest, AStrayRoomFailureDoesNotNameTheRunsFailure)
{
	struct Failure {
		const char *name;
		qxrtc_loopback::Step step;
		int32_t code;
		const char *detail;
	};
	const Failure failures[] = {
	    {"login", qxrtc_loopback::Step::kLogin, 1, "the service refused the login"},
	    {"join", qxrtc_loopback::Step::kJoin, 3, "the room refused the join"},
	};
	for (const Failure &failure : failures) {
		SCOPED_TRACE(failure.name);
		qxrtc_loopback::reset();
		qxrtc_loopback::Script hold;
		hold.outcome = qxrtc_loopback::Outcome::kHold;
		hold.times = 1;
		qxrtc_loopback::setScript(failure.step, hold);
		qxfaults::WaitingListener listener;
		auto publisher = std::make_unique<QXRtcPublisher>(&listener);
		publisher->configureMedia(640, 360, 30, 48000, 2);
		ASSERT_TRUE(publisher->start("1234", "token", "live", "rtc://fire/?key"));
		ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(failure.step, qxfaults::kHangBound));

		qxrtc_loopback::FireArgs stray;
		stray.code = -7;
		stray.message = "quota exceeded";
		qxrtc_loopback::fire(Notification::kCreateRoomFailed, stray);
		qxfaults::settleFully([&] { QXRtcPublisherTestPeer::barrier(*publisher); });
		qxrtc_loopback::Script refuse;
		refuse.outcome = qxrtc_loopback::Outcome::kFail;
		ASSERT_TRUE(qxrtc_loopback::answerHeld(failure.step, refuse));

		const auto result = listener.waitForResult(0);
		ASSERT_TRUE(result.has_value());
		EXPECT_EQ(result->code, failure.code);
		EXPECT_EQ(result->detail, failure.detail);
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		qxfaults::expectCountedObjectsBalanced();
	}
}

} // namespace
