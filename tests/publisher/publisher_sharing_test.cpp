// Publishers that share the process-wide client: started together, each logs in, creates its
// own room and publishes, and is heard of once; one whose turn is taken waits for it.

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using Heard = RecordingListener::Heard;

// Runs several publishers against the one client they share and checks that their use of it never
// overlaps. The turn check walks the recorded calls in order and ties each login and room creation
// to the publisher named as observer in the latest initialize. The room check then matches each
// publisher's own snapshot with its listener and with the room's observer. Both rely on the tests
// starting publisher i with liveIdOf(i) and pin "1234", and on the publishers having settled
// first.
class SharingTest : public PublisherTest {
protected:
	static std::string liveIdOf(std::size_t index) { return "live" + std::to_string(index); }

	// The client's answers name no publisher, so from one publisher's initialize to the next
	// publisher's, the client sees that publisher's login and room creation and no other.
	static void expectTurns(const std::vector<QXRtcPublisher *> &publishers)
	{
		// Empty until the first initialize, so there is no turn to close then, and a login made
		// before it fails the comparison.
		std::string userId;
		int logins = 0, creations = 0;
		std::size_t turns = 0;
		const auto endTurn = [&] {
			if (!userId.empty()) {
				EXPECT_EQ(logins, 1) << userId;
				EXPECT_EQ(creations, 1) << userId;
			}
		};
		for (const qxrtc_loopback::Call &call : qxrtc_loopback::calls()) {
			if (call.kind == CallKind::kInitialize) {
				endTurn();
				const auto at =
				    std::find(publishers.begin(), publishers.end(), call.clientConfig->observer);
				// A fatal check, since the position found becomes the live id. The publisher at
				// index 1 gives "live1_1234".
				ASSERT_NE(at, publishers.end());
				userId = liveIdOf(static_cast<std::size_t>(at - publishers.begin())) + "_1234";
				logins = creations = 0;
				++turns;
			} else if (call.kind == CallKind::kLogin) {
				EXPECT_EQ(call.userId, userId);
				++logins;
			} else if (call.kind == CallKind::kCreateRoom) {
				EXPECT_EQ(call.roomConfig->roomName, userId);
				++creations;
			}
		}
		// The last turn has no initialize after it to close it.
		endTurn();
		EXPECT_EQ(turns, publishers.size());
	}

	// Each publisher heard of publishing once, in the room it holds and observes; no two the
	// same room.
	static void expectEachPublishesInItsOwnRoom(const std::vector<QXRtcPublisher *> &publishers,
						    const std::vector<RecordingListener> &listeners)
	{
		// A set drops duplicates, so two publishers in the same room would leave it smaller than
		// the number of publishers.
		std::set<std::string> rooms;
		for (std::size_t i = 0; i < publishers.size(); ++i) {
			SCOPED_TRACE(i);
			const std::string roomId = Peer::snapshot(*publishers[i]).roomId;
			EXPECT_EQ(listeners[i].results(),
				  (std::vector<Heard>{{"result", PublishResult_Publishing, roomId, ""}}));
			EXPECT_EQ(Peer::state(*publishers[i]), PublisherState_Join_Room_Success);
			EXPECT_EQ(qxrtc_loopback::roomObserver(roomId),
				  static_cast<const qxrtc::IRoomObserver *>(publishers[i]));
			rooms.insert(roomId);
		}
		EXPECT_EQ(rooms.size(), publishers.size());
		// Rooms are also counted in the library, which would show one that was created and then
		// abandoned.
		EXPECT_EQ(qxrtc_loopback::roomIds().size(), publishers.size());
	}
};

TEST_F(SharingTest, PublishersStartedTogetherEachPublishOnceInTheirOwnRoom)
{
	for (std::size_t count : {2u, 8u}) {
		SCOPED_TRACE(count);
		qxrtc_loopback::reset();
		// Sized once and not grown, because the publishers keep pointers to the elements. Each
		// thread writes only its own slot of the vector below.
		std::vector<RecordingListener> listeners(count);
		std::vector<std::unique_ptr<QXRtcPublisher>> owned(count);
		// Holds the threads until each has built and configured its publisher, so that the starts
		// meet and not the slower set-up.
		std::latch together(static_cast<std::ptrdiff_t>(count));
		std::vector<std::thread> threads;
		for (std::size_t i = 0; i < count; ++i) {
			threads.emplace_back([&, i] {
				owned[i] = std::make_unique<QXRtcPublisher>(&listeners[i]);
				listeners[i].watch(owned[i].get());
				owned[i]->configureMedia(1280, 720, 30, 48000, 2);
				together.arrive_and_wait();
				EXPECT_TRUE(owned[i]->start("1234", "tok", liveIdOf(i), "svc"));
			});
		}
		for (std::thread &thread : threads) {
			thread.join();
		}
		std::vector<QXRtcPublisher *> publishers;
		for (const auto &each : owned) {
			publishers.push_back(each.get());
		}
		settle(publishers);

		expectEachPublishesInItsOwnRoom(publishers, listeners);
		expectTurns(publishers);
		// Destroying the publishers lets go of their references before the balance is taken, while
		// the listeners are still there to note a late report.
		owned.clear();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		expectReferencesBalanced();
		EXPECT_TRUE(roomsLeftWrongly().empty());
		for (const RecordingListener &each : listeners) {
			EXPECT_EQ(each.heardWhileClosing(), 0);
		}
	}
}

TEST_F(SharingTest, AStartWaitsForAnotherPublishersLoginToBeAnswered)
{
	qxrtc_loopback::Script hold;
	hold.outcome = qxrtc_loopback::Outcome::kHold;
	hold.times = 1;
	qxrtc_loopback::setScript(qxrtc_loopback::Step::kLogin, hold);
	std::vector<RecordingListener> listeners(2);
	makePublisher(&listeners[0]);
	ASSERT_TRUE(publisher->configureMedia(1280, 720, 30, 48000, 2));
	ASSERT_TRUE(publisher->start("1234", "tok", liveIdOf(0), "svc"));
	// Makes sure the first publisher has the turn before the second asks for it.
	ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(qxrtc_loopback::Step::kLogin));

	auto second = std::make_unique<QXRtcPublisher>(&listeners[1]);
	listeners[1].watch(second.get());
	second->configureMedia(1280, 720, 30, 48000, 2);
	EXPECT_TRUE(second->start("1234", "tok", liveIdOf(1), "svc"));
	const std::vector<QXRtcPublisher *> publishers = {publisher.get(), second.get()};
	settle(publishers);
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kInitialize).size(), 1u) << "the second waits for its turn";
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kLogin).size(), 1u);
	// The accepted start has not moved the second publisher's state, and its listener has heard
	// nothing.
	EXPECT_EQ(Peer::state(*second), PublisherState_Init);
	EXPECT_TRUE(listeners[1].heard().empty());

	// This one answer sets both going: the first creates its room, and the second then gets the
	// turn without being started again.
	ASSERT_TRUE(qxrtc_loopback::answerHeld(qxrtc_loopback::Step::kLogin, {}));
	settle(publishers);
	expectEachPublishesInItsOwnRoom(publishers, listeners);
	expectTurns(publishers);
	second.reset();
	EXPECT_EQ(listeners[1].heardWhileClosing(), 0);
}

} // namespace
