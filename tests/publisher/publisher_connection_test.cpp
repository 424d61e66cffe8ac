// The room's connection while a run publishes: a loss and its restoration are told, a loss not
// restored within the step timeout fails the run once, and a stop or the destructor ends the
// wait without a word.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using qxrtc_loopback::Notification;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Step;
using Heard = RecordingListener::Heard;

// Puts a publisher into a room on the loopback library, fires connection notifications at that
// room, and compares the listener's records, the log lines and the publisher's state. publish()
// comes before tell() and the expected records, because it stores the room id they use; a test
// that stops short of publishing sets `room` itself. The wait for a restoration runs under a 150
// ms step timeout, so the tests sleep well past it to show that an ended wait reports nothing
// later.
class ConnectionTest : public PublisherTest {
protected:
	// The expected texts in lost() and notRestoredLine() spell out "150 ms", so a change here has
	// to be made there too.
	static constexpr std::chrono::milliseconds kBound{150};

	// A run that publishes into the room `room`.
	void publish(RecordingListener &heard)
	{
		makePublisher(&heard);
		// A failed ASSERT returns from publish() alone: the calling test goes on, with `room`
		// unchanged.
		ASSERT_TRUE(startRun());
		settle();
		ASSERT_EQ(state(), PublisherState_Join_Room_Success);
		room = qxrtc_loopback::roomIds().back();
	}

	void tell(Notification notification)
	{
		qxrtc_loopback::FireArgs toTheRoom;
		toTheRoom.roomId = room;
		qxrtc_loopback::fire(notification, toTheRoom);
		settle();
	}

	// Long enough for a wait that was not ended to have failed the run.
	void outwaitTheBound()
	{
		// Three times the bound, 450 ms, leaves a slow machine room to let an overdue timeout
		// show.
		std::this_thread::sleep_for(3 * kBound);
		settle();
	}

	// What the listener heard of runs and connections, without log lines and rooms created.
	static std::vector<Heard> told(const RecordingListener &heard)
	{
		std::vector<Heard> out;
		for (const Heard &each : heard.heard()) {
			if (each.what != "log" && each.what != "room-created") {
				out.push_back(each);
			}
		}
		return out;
	}

	// Records are compared whole, so the room must match as well; -1 fills the result's place in
	// those that carry none. `room` is read at the call, so these follow the latest publish().
	Heard publishing() const { return {"result", PublishResult_Publishing, room, ""}; }
	Heard interrupted() const { return {"interrupted", -1, room, ""}; }
	Heard restored() const { return {"restored", -1, room, ""}; }
	Heard lost() const
	{
		return {"result", PublishResult_Connection_Lost, room,
			"the connection was lost and not restored within 150 ms"};
	}
	std::string interruptedLine() const { return "RtcSdkClient connection interrupted in room:" + room; }
	std::string restoredLine() const { return "RtcSdkClient connection restored in room:" + room; }
	std::string notRestoredLine() const
	{
		return "RtcSdkClient connection of room:" + room + " not restored within 150 ms";
	}

	// Read at each start and when a publisher is made.
	const ScopedStepTimeout bound{std::to_string(kBound.count())};
	std::string room;
};

TEST_F(ConnectionTest, ALossRestoredInTimeIsToldAndReportsNothing)
{
	publish(listener);
	tell(Notification::kConnectionInterrupted);
	EXPECT_TRUE(Peer::awaitsRestoration(*publisher));
	tell(Notification::kConnectionRestored);
	EXPECT_FALSE(Peer::awaitsRestoration(*publisher));
	// Without this wait, a timeout still running after the restoration would go unnoticed.
	outwaitTheBound();

	EXPECT_EQ(told(listener), (std::vector<Heard>{publishing(), interrupted(), restored()}));
	EXPECT_EQ(state(), PublisherState_Join_Room_Success);
	EXPECT_EQ(countLines(interruptedLine()), 1u);
	EXPECT_EQ(countLines(restoredLine()), 1u);
	EXPECT_EQ(countLines(notRestoredLine()), 0u);
	EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kRoomLeave).empty());
}

TEST_F(ConnectionTest, ALossNotRestoredInTimeFailsTheRunOnceAndTheRoomIsLeftAsAfterAFailedJoin)
{
	struct Case {
		const char *name;
		bool stopFirst;
	};
	for (const Case c : {Case{"the next start leaves it", false}, Case{"a stop leaves it", true}}) {
		SCOPED_TRACE(c.name);
		// Starting from an empty loopback lets the room count below be exact: this run's room and
		// the next one's.
		qxrtc_loopback::reset();
		RecordingListener heard;
		publish(heard);
		tell(Notification::kConnectionInterrupted);
		// The first result is the publishing one, the second the loss; the timeout comes by
		// itself, so it is polled for.
		ASSERT_TRUE(eventually([&] { return heard.results().size() == 2; }));
		settle();
		EXPECT_EQ(told(heard), (std::vector<Heard>{publishing(), interrupted(), lost()}));
		EXPECT_EQ(state(), PublisherState_Join_Room_Failed);
		EXPECT_EQ(countLines(notRestoredLine()), 1u);
		EXPECT_TRUE(Peer::snapshot(*publisher).holdsRoom);
		EXPECT_TRUE(qxrtc_loopback::callsOf(CallKind::kRoomLeave).empty()) << "held until a stop or start";

		// The run is over: its room's connection tells nothing more.
		tell(Notification::kConnectionRestored);
		tell(Notification::kConnectionInterrupted);
		outwaitTheBound();
		EXPECT_EQ(told(heard).size(), 3u);

		// With no stop, the failed run's room is still held when startRun() is called, and that
		// start has to leave it.
		if (c.stopFirst) {
			publisher->stop();
			settle();
			EXPECT_EQ(state(), PublisherState_Leave_Room_Success);
			EXPECT_EQ(qxrtc_loopback::roomObserver(room), nullptr);
		}
		ASSERT_TRUE(startRun());
		settle();
		EXPECT_EQ(state(), PublisherState_Join_Room_Success);
		const std::vector<std::string> rooms = qxrtc_loopback::roomIds();
		ASSERT_EQ(rooms.size(), 2u);
		const std::vector<Heard> results = heard.results();
		ASSERT_EQ(results.size(), 3u);
		// `room` still names the first run's room, so the new one is taken from the list.
		EXPECT_EQ(results[2], (Heard{"result", PublishResult_Publishing, rooms[1], ""}));
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		EXPECT_TRUE(roomsLeftWrongly().empty()) << ::testing::PrintToString(roomsLeftWrongly());
		expectReferencesBalanced();
	}
}

TEST_F(ConnectionTest, ALossAfterARestorationIsWaitedForAnewAndARepeatedLossIsOne)
{
	publish(listener);
	tell(Notification::kConnectionInterrupted);
	tell(Notification::kConnectionRestored);
	tell(Notification::kConnectionInterrupted);
	// A loss during a wait adds neither a record nor a log line: three are fired here, two are
	// heard.
	tell(Notification::kConnectionInterrupted);
	ASSERT_TRUE(eventually([&] { return listener.results().size() == 2; }));
	outwaitTheBound();
	EXPECT_EQ(told(listener), (std::vector<Heard>{publishing(), interrupted(), restored(), interrupted(), lost()}));
	EXPECT_EQ(countLines(interruptedLine()), 2u);
	EXPECT_EQ(countLines(notRestoredLine()), 1u);
}

TEST_F(ConnectionTest, OutsidePublishingTheConnectionIsNotWatched)
{
	const PublisherState states[] = {PublisherState_Join_Room_Process, PublisherState_Join_Room_Failed,
					 PublisherState_Leave_Room_Process};
	for (PublisherState target : states) {
		SCOPED_TRACE(stateName(target));
		qxrtc_loopback::reset();
		RecordingListener heard;
		reach(target, &heard);
		// publish() is not used here, so the id is taken by hand; at() throws if reach() made no
		// room.
		room = qxrtc_loopback::roomIds().at(0);
		tell(Notification::kConnectionInterrupted);
		tell(Notification::kConnectionRestored);
		EXPECT_FALSE(Peer::awaitsRestoration(*publisher));
		EXPECT_EQ(state(), target);
		EXPECT_EQ(countLines(interruptedLine()), 0u);
		for (const Heard &each : heard.heard()) {
			EXPECT_NE(each.what, "interrupted");
			EXPECT_NE(each.what, "restored");
		}
		publisher.reset();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	}

	// Nor is a restoration without a loss heard while publishing.
	qxrtc_loopback::reset();
	RecordingListener heard;
	publish(heard);
	tell(Notification::kConnectionRestored);
	EXPECT_EQ(told(heard), (std::vector<Heard>{publishing()}));
	EXPECT_FALSE(Peer::awaitsRestoration(*publisher));
}

TEST_F(ConnectionTest, AStopDuringALossEndsTheWaitSilently)
{
	publish(listener);
	tell(Notification::kConnectionInterrupted);
	// Held before the stop, so that the leave is still unanswered when the notifications below
	// arrive.
	script(Step::kLeave, Outcome::kHold);
	publisher->stop();
	// Checked with no settle() between: the wait must be over by the time stop() returns.
	EXPECT_FALSE(Peer::awaitsRestoration(*publisher));
	// The room still names the publisher until its leave is answered (or times out).
	tell(Notification::kConnectionRestored);
	tell(Notification::kConnectionInterrupted);
	ASSERT_TRUE(qxrtc_loopback::answerHeld(Step::kLeave, {}));
	outwaitTheBound();
	EXPECT_EQ(state(), PublisherState_Leave_Room_Success);
	EXPECT_EQ(told(listener), (std::vector<Heard>{publishing(), interrupted()}));
	EXPECT_EQ(countLines(notRestoredLine()), 0u);
	EXPECT_EQ(countLines(restoredLine()), 0u);
}

TEST_F(ConnectionTest, DestructionDuringALossLeavesTheRoomAndTellsNothing)
{
	publish(listener);
	tell(Notification::kConnectionInterrupted);
	publisher.reset();
	// Also unsettled: the leave has been asked for, and the observer removed, before the
	// destructor returns.
	EXPECT_EQ(qxrtc_loopback::callsOf(CallKind::kRoomLeave).size(), 1u);
	EXPECT_EQ(qxrtc_loopback::roomObserver(room), nullptr);
	// A timeout that outlived the publisher would come due within this sleep and add a third
	// record.
	std::this_thread::sleep_for(3 * kBound);
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	EXPECT_EQ(told(listener), (std::vector<Heard>{publishing(), interrupted()}));
}

} // namespace
