// Publishers destroyed while the library is still delivering a burst of notifications to them
// from its own thread: no handler may run and no listener call may come once destruction has
// returned, and every counted object that the notifications carried is released.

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

private:
	void check() const { EXPECT_TRUE(open.load()) << "the listener was called after its publisher was destroyed"; }

	std::atomic<bool> open{true};
};

TEST(PublisherUnderFireTest, DestroyedWhileTheLibraryDelivers)
{
	qxrtc_loopback::reset();
	const long rounds = qxfaults::environmentNumber("QX_UNDER_FIRE_ROUNDS", 1000);
	std::mt19937 random(static_cast<std::mt19937::result_type>(rounds));
	std::uniform_int_distribution<int> anyNotification(0, static_cast<int>(Notification::kConnectionRestored));
	ClosingListener listener;
	for (long round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		listener.reopen();
		auto publisher = std::make_unique<QXRtcPublisher>(&listener);
		publisher->configureMedia(640, 360, 30, 48000, 2);
		ASSERT_TRUE(publisher->start("1234", "token", "live", "rtc://fire/?key"));
		for (int n = 0; n < 24; ++n) {
			qxrtc_loopback::fire(static_cast<Notification>(anyNotification(random)));
		}
		if (round % 2 == 1) {
			publisher->stop();
		}
		publisher.reset();
		listener.close();
	}
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
	qxfaults::expectCountedObjectsBalanced();
}

} // namespace
