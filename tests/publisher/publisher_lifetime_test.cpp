// What must hold whatever the threads' timing: one client for the process, no notification
// reaching a destroyed publisher, and frames pushed on two threads while the stream changes.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <latch>
#include <thread>
#include <vector>

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using qxrtc_loopback::Notification;

// Mixes answers to the publisher's own requests with events that come unasked, so both kinds are
// fired at a publisher that is going or gone.
const Notification everyNotification[] = {
    Notification::kLoginSuccess,        Notification::kLoginFailed,         Notification::kCreateRoomSuccess,
    Notification::kRoomInvitation,      Notification::kCreateRoomFailed,    Notification::kJoinRoomSuccess,
    Notification::kJoinRoomFailed,      Notification::kLeaveRoomSuccess,    Notification::kRemoteStreamAdded,
    Notification::kRemoteStreamRemoved, Notification::kRemoteStreamUpdated, Notification::kParticipantJoined,
    Notification::kParticipantLeft,     Notification::kParticipantUpdated,  Notification::kConnectionInterrupted,
    Notification::kConnectionRestored,
};

TEST_F(PublisherTest, PublishersMadeAtOnceShareOneClient)
{
	// Holds both threads until each has arrived, so that the two constructors overlap as closely
	// as possible and compete to make the client.
	std::latch together(2);
	std::unique_ptr<QXRtcPublisher> first, second;
	std::thread a([&] {
		together.arrive_and_wait();
		first = std::make_unique<QXRtcPublisher>(nullptr);
	});
	std::thread b([&] {
		together.arrive_and_wait();
		second = std::make_unique<QXRtcPublisher>(nullptr);
	});
	a.join();
	b.join();
	EXPECT_NE(Peer::client(), nullptr);
	// At most one instead of exactly one: the client lasts for the whole process, so an earlier
	// test may have made it already and this test then records no creation.
	EXPECT_LE(qxrtc_loopback::callsOf(CallKind::kCreateClient).size(), 1u);
	publisher = std::make_unique<QXRtcPublisher>(nullptr);
	EXPECT_LE(qxrtc_loopback::callsOf(CallKind::kCreateClient).size(), 1u) << "made once for the process";
}

TEST_F(PublisherTest, DestroyedPublisherIsNoLongerAnObserver)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	const std::string roomId = qxrtc_loopback::roomIds().at(0);
	// Converted to the base pointer while the publisher is alive; after its destruction only the
	// address is compared.
	const qxrtc::IRtcClientObserver *asClientObserver = publisher.get();
	EXPECT_EQ(qxrtc_loopback::clientObserver(), asClientObserver);
	// The publisher is both a client and a room observer, and each base may have its own address,
	// so the comparison needs the cast to the right one.
	EXPECT_EQ(qxrtc_loopback::roomObserver(roomId), static_cast<const qxrtc::IRoomObserver *>(publisher.get()));

	publisher.reset();
	EXPECT_NE(qxrtc_loopback::clientObserver(), asClientObserver);
	EXPECT_NE(qxrtc_loopback::clientObserver(), nullptr) << "the client names a do-nothing observer";
	EXPECT_EQ(qxrtc_loopback::roomObserver(roomId), nullptr);

	// Whatever comes now reaches no publisher (the sanitizers watch the memory).
	for (Notification n : everyNotification) {
		qxrtc_loopback::FireArgs args;
		args.roomId = roomId;
		qxrtc_loopback::fire(n, args);
	}
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	// A finished run tells its listener two things, the room and the result. A third entry would
	// have come from the notifications fired after destruction.
	EXPECT_TRUE(listener.heard().empty() || listener.heard().size() == 2u);
}

// Starting a second publisher makes it the client's observer, so destroying the first must not
// replace it.
TEST_F(PublisherTest, OnlyThePublisherNamedLastIsWithdrawnFromTheClient)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	RecordingListener otherListener;
	auto other = std::make_unique<QXRtcPublisher>(&otherListener);
	// Set up by hand because startRun drives the fixture's own publisher; the values must not be
	// zero or `start` would refuse them.
	other->configureMedia(640, 360, 30, 48000, 2);
	ASSERT_TRUE(other->start("", "tok", "other", "svc"));

	const std::size_t initializes = qxrtc_loopback::callsOf(CallKind::kInitialize).size();
	publisher.reset(); // not the client's observer any more: the client is left alone
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kInitialize).size(), initializes);
	EXPECT_EQ(qxrtc_loopback::clientObserver(), static_cast<const qxrtc::IRtcClientObserver *>(other.get()));

	// Library answers queue work for the publisher, and that work makes further library calls, so
	// the two are drained in turn before it is destroyed.
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	QXRtcPublisherTestPeer::barrier(*other);
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	QXRtcPublisherTestPeer::barrier(*other);
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	other.reset();
	EXPECT_NE(qxrtc_loopback::clientObserver(), nullptr);
}

// Fires notifications from another thread for as long as the destructor runs. The overlap differs
// each time, hence the 20 rounds.
TEST_F(PublisherTest, NotificationsRacingTheDestructorNeverReachIt)
{
	for (int round = 0; round < 20; ++round) {
		SCOPED_TRACE(round);
		qxrtc_loopback::reset();
		makePublisher();
		ASSERT_TRUE(startRun());
		settle();
		qxrtc_loopback::FireArgs toTheRoom;
		toTheRoom.roomId = qxrtc_loopback::roomIds().at(0);
		std::atomic<bool> done{false};
		std::thread firing([&] {
			while (!done.load()) {
				for (Notification n : everyNotification) {
					qxrtc_loopback::fire(n, toTheRoom);
				}
				// Lets one burst be delivered before the next is fired. A failed assertion here
				// ends only this thread's function, not the test.
				ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
			}
		});
		publisher.reset();
		done.store(true);
		// Joined before the last wait, so nothing new can be fired while the references are being
		// counted.
		firing.join();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		expectReferencesBalanced();
	}
}

TEST_F(PublisherTest, LeftRoomNoLongerHasThePublisherAsObserver)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	const std::string firstRoom = qxrtc_loopback::roomIds().at(0);
	publisher->stop();
	settle();
	EXPECT_EQ(qxrtc_loopback::roomObserver(firstRoom), nullptr);
	ASSERT_TRUE(startRun());
	settle();
	EXPECT_EQ(state(), PublisherState_Join_Room_Success);
}

TEST_F(PublisherTest, TwoPushingThreadsWhileTheRunRestarts)
{
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();

	// Sized to match the frames below: the chroma buffer holds two 32 by 32 planes, the second
	// starting at byte 1024, and 1024 audio frames of 2 channels at 2 bytes take 4096 bytes.
	std::vector<uint8_t> luma(64 * 64), chroma(32 * 32 * 2), samples(4096);
	const RtcVideoFrame video{qxrtc::kVideoFormatI420, 64, 64, 64, luma.data(), 32, 32, chroma.data(),
				  chroma.data() + 32 * 32, 0,  {}, 1};
	const RtcAudioFrame audio{qxrtc::kAudioFormatS16Interleaved, 1024, 2, 2, 48000, {}, samples.data(), 1};
	std::atomic<bool> done{false};
	std::thread videoThread([&] {
		// Relaxed order is enough, as the flag only ends the loop and passes no other data; the
		// joins do the synchronising.
		while (!done.load(std::memory_order_relaxed)) {
			publisher->pushVideoFrame(&video);
		}
	});
	std::thread audioThread([&] {
		while (!done.load(std::memory_order_relaxed)) {
			publisher->pushAudioFrame(&audio);
		}
	});
	for (int round = 0; round < 30; ++round) {
		publisher->stop();
		settle();
		ASSERT_TRUE(startRun());
		settle();
		ASSERT_EQ(state(), PublisherState_Join_Room_Success);
	}
	done.store(true);
	videoThread.join();
	audioThread.join();

	const qxrtc_loopback::MediaStats stats = qxrtc_loopback::totalMediaStats();
	EXPECT_EQ(stats.video.rejected, 0);
	EXPECT_EQ(stats.audio.rejected, 0);
	// The first start and 30 restarts made 31 runs; the streams of the stopped ones must be gone,
	// leaving that of the last.
	EXPECT_EQ(qxrtc_loopback::countedStats(qxrtc_loopback::ObjectKind::kLocalStream).live, 1);
}

// The destructor begins while the worker is inside the listener, telling it of the room; the
// run then fails at once (no local stream) in the same task. That failure is never heard.
TEST_F(PublisherTest, DestructionWhileTheListenerIsBeingToldIsFinal)
{
	class HeldListener final : public QxrtcPublisherListener {
	public:
		void onRoomCreated(const std::string &) override
		{
			std::unique_lock lock(mutex);
			inside = true;
			changed.notify_all();
			changed.wait(lock, [this] { return released; });
		}
		void onPublishResult(int32_t, const std::string &, const std::string &) override { ++results; }
		void onReservedA() override {}
		void onReservedB() override {}
		void onLog(const std::string &) override {}
		void onConnectionInterrupted(const std::string &) override {}
		void onConnectionRestored(const std::string &) override {}

		void waitUntilInside()
		{
			std::unique_lock lock(mutex);
			changed.wait(lock, [this] { return inside; });
		}
		void release()
		{
			std::lock_guard lock(mutex);
			released = true;
			changed.notify_all();
		}

		std::atomic<int> results{0};

	private:
		std::mutex mutex;
		std::condition_variable changed;
		bool inside = false;
		bool released = false;
	};

	qxrtc_loopback::Script noStream;
	noStream.outcome = qxrtc_loopback::Outcome::kFail;
	qxrtc_loopback::setScript(qxrtc_loopback::Step::kCreateLocalStream, noStream);
	HeldListener held;
	makePublisher(&held);
	ASSERT_TRUE(startRun());
	held.waitUntilInside();

	QXRtcPublisher *going = publisher.get();
	std::thread releasing([&] {
		EXPECT_TRUE(eventually([&] { return Peer::closing(*going); }));
		held.release();
	});
	publisher.reset();
	releasing.join();
	EXPECT_EQ(held.results.load(), 0);
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kRoomLeave).size(), 1u) << "the room whose join failed is left";
	EXPECT_TRUE(roomsLeftWrongly().empty());
}

} // namespace
