// The publish state machine: which event each state accepts and where it leads, the
// refusals, the state names, and the state-change log lines.

#include <functional>
#include <map>

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::Step;

using StateMachineTest = PublisherTest;

// Starts from a fresh publisher for each pair of state and event, raises the event straight on the
// worker and looks the pair up in the table. A pair missing from the table must be refused, so a
// new transition needs a row here before this test passes.
TEST_F(StateMachineTest, EveryEventInEveryState)
{
	// The accepted pairs and the state right after the event (nested events included).
	// Anything else is refused with the wrong-state line and leaves the state as it was.
	const std::map<std::pair<int32_t, int32_t>, PublisherState> accepted = {
	    {{PublishEvent_Login, PublisherState_Init}, PublisherState_Login_Process},
	    {{PublishEvent_Login, PublisherState_Login_Failed}, PublisherState_Login_Process},
	    {{PublishEvent_Login, PublisherState_Creat_Room_Failed}, PublisherState_Login_Process},
	    {{PublishEvent_Login, PublisherState_Leave_Room_Success}, PublisherState_Login_Process},
	    {{PublishEvent_Login_Success, PublisherState_Login_Process}, PublisherState_Creat_Room_Process},
	    {{PublishEvent_Login_Failed, PublisherState_Login_Process}, PublisherState_Login_Failed},
	    {{PublishEvent_Create_Room, PublisherState_Login_Success}, PublisherState_Creat_Room_Process},
	    // Raised here without a room: a room-created notification that brings none.
	    {{PublishEvent_Create_Room_Success, PublisherState_Creat_Room_Process}, PublisherState_Creat_Room_Failed},
	    {{PublishEvent_Create_Room_Failed, PublisherState_Creat_Room_Process}, PublisherState_Creat_Room_Failed},
	    {{PublishEvent_Join_Room, PublisherState_Creat_Room_Success}, PublisherState_Join_Room_Process},
	    {{PublishEvent_Join_Room_Success, PublisherState_Join_Room_Process}, PublisherState_Join_Room_Success},
	    {{PublishEvent_Join_Room_Failed, PublisherState_Join_Room_Process}, PublisherState_Join_Room_Failed},
	    {{PublishEvent_Leave_Room, PublisherState_Join_Room_Success}, PublisherState_Leave_Room_Process},
	    {{PublishEvent_Leave_Room, PublisherState_Join_Room_Failed}, PublisherState_Leave_Room_Process},
	    {{PublishEvent_Leave_Room_Success, PublisherState_Leave_Room_Process}, PublisherState_Leave_Room_Success},
	};
	// Both loops rely on the enum values running without gaps between the first and last names
	// used here. A state or event added after those last names would not be visited until the
	// bounds move.
	for (int32_t from = PublisherState_Init; from <= PublisherState_Leave_Room_Success; ++from) {
		for (int32_t event = PublishEvent_Login; event <= PublishEvent_Leave_Room_Success; ++event) {
			SCOPED_TRACE(stateName(from) + " + event " + std::to_string(event));
			// SetUp runs once for the whole test, not once per pass, so each pass resets the
			// loopback library before reach sets its scripts.
			qxrtc_loopback::reset();
			reach(static_cast<PublisherState>(from));
			const std::string refusal = wrongState(static_cast<PublisherState>(from));
			// Counted after the state is reached and before the event, so the comparisons below
			// measure only what this one event adds.
			const std::size_t refusalsBefore = countLines(refusal);

			// The state is read in the same worker task as the dispatch, before any answer queued
			// for the worker can move it on. That is why a login success from Login_Process shows
			// Creat_Room_Process: the nested create-room event has already run, while its answer
			// has not been handled.
			const int32_t after = Peer::dispatch(*publisher, event);
			// The key has the event first and the state second, the reverse of the loop order.
			const auto it = accepted.find({event, from});
			if (it != accepted.end()) {
				EXPECT_EQ(after, it->second);
				EXPECT_EQ(countLines(refusal), refusalsBefore);
			} else {
				EXPECT_EQ(after, from);
				EXPECT_EQ(countLines(refusal), refusalsBefore + 1);
				// The refusal must also be the newest line, at level 2, so a refused event may log
				// nothing after it.
				EXPECT_EQ(publisherLog().back(), (std::pair<int32_t, std::string>{2, refusal}));
			}
			// What the event set going ends first; a publisher waits for the answer to its
			// leave when it goes: give it.
			settle();
			// The call in the condition does the work: it answers a held leave, and the loop ends
			// once it returns false.
			while (qxrtc_loopback::answerHeld(Step::kLeave, {})) {
			}
			// The publisher may still hold a room and a stream, so it has to go before the
			// references are counted. Checking in every pass ties an imbalance to the pair named
			// in the trace; TearDown would see only the last pass.
			publisher.reset();
			ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
			expectReferencesBalanced();
		}
	}
}

TEST_F(StateMachineTest, EventsOutsideTheTableAreIgnoredAndReleaseTheirReference)
{
	reach(PublisherState_Join_Room_Success);
	const std::size_t lines = publisherLog().size();
	for (int32_t event : {11, 100, -2, static_cast<int>(PublishEvent_State_Error)}) {
		SCOPED_TRACE(event);
		// Peer::room makes a new reference for each pass and the dispatch takes it over. An
		// ignored event that kept it would show up as an imbalance in TearDown.
		EXPECT_EQ(Peer::dispatch(*publisher, event, Peer::room(*publisher)), PublisherState_Join_Room_Success);
	}
	const auto log = publisherLog();
	ASSERT_EQ(log.size(), lines + 1) << "only the state-error event writes a line";
	EXPECT_EQ(log.back(), (std::pair<int32_t, std::string>{2, wrongState(PublisherState_Join_Room_Success)}));
	// The references passed in are released: the fixture's balance check tells.
}

TEST_F(StateMachineTest, SecondRoomAndSecondJoinAreRefused)
{
	reach(PublisherState_Join_Room_Success);
	// Read before the notification below brings another room, so the id compared later is surely
	// that of the room joined.
	const std::string firstRoom = qxrtc_loopback::roomIds().at(0);

	qxrtc_loopback::fire(qxrtc_loopback::Notification::kCreateRoomSuccess);
	qxrtc_loopback::FireArgs toFirstRoom;
	toFirstRoom.roomId = firstRoom; // not the room that the notification above brings
	qxrtc_loopback::fire(qxrtc_loopback::Notification::kJoinRoomSuccess, toFirstRoom);
	settle();
	EXPECT_EQ(state(), PublisherState_Join_Room_Success);
	// One refusal for each of the two notifications: the extra room, then the repeated join
	// success for the first room.
	EXPECT_EQ(countLines(wrongState(PublisherState_Join_Room_Success)), 2u);
	EXPECT_EQ(Peer::snapshot(*publisher).roomId, firstRoom) << "the second room is released, not kept";
	EXPECT_EQ(listener.results().size(), 1u) << "success is heard once";
}

TEST_F(StateMachineTest, IgnoredNotificationsChangeNothing)
{
	reach(PublisherState_Join_Room_Success);
	const std::size_t lines = publisherLog().size();
	qxrtc_loopback::FireArgs toTheRoom;
	toTheRoom.roomId = qxrtc_loopback::roomIds().at(0); // not the invitation's room
	using N = qxrtc_loopback::Notification;
	for (N n : {N::kRoomInvitation, N::kRemoteStreamAdded, N::kRemoteStreamRemoved, N::kRemoteStreamUpdated,
		    N::kParticipantJoined, N::kParticipantLeft, N::kParticipantUpdated}) {
		qxrtc_loopback::fire(n, toTheRoom);
	}
	settle();
	EXPECT_EQ(state(), PublisherState_Join_Room_Success);
	EXPECT_EQ(publisherLog().size(), lines);
	EXPECT_EQ(listener.heard().size(), 2u);
}

TEST_F(StateMachineTest, ChangeToTheSameStateIsLoggedAndIgnored)
{
	reach(PublisherState_Init);
	Peer::changeState(*publisher, PublisherState_Init);
	// The whole log is compared, so this also shows that building a publisher and leaving it in
	// Init writes no line.
	EXPECT_EQ(publisherLog(), (std::vector<std::pair<int32_t, std::string>>{
				      {2, "current publish state is the same :PublisherState_Init,ignore"}}));
	// changeState does not consult the table of accepted events: Init goes straight to
	// Creat_Room_Process here, a step no event in that table makes. Keeping to valid transitions
	// is up to the code that calls it.
	Peer::changeState(*publisher, PublisherState_Creat_Room_Process);
	EXPECT_EQ(publisherLog().back(),
		  (std::pair<int32_t, std::string>{
		      1, "publish state change:PublisherState_Init =====> PublisherState_Creat_Room_Process"}));
	EXPECT_EQ(state(), PublisherState_Creat_Room_Process);
}

TEST_F(StateMachineTest, StopInInitIsRefused)
{
	reach(PublisherState_Init);
	publisher->stop();
	// Reading the state goes through the worker, so whatever stop queued there has run before the
	// log is compared.
	EXPECT_EQ(state(), PublisherState_Init);
	EXPECT_EQ(publisherLog(), (std::vector<std::pair<int32_t, std::string>>{{2, wrongState(PublisherState_Init)}}));
}

TEST(StateNameTest, NamesEveryStateAndNothingElse)
{
	// The position in this array is the numeric value of the state, so reordering the enum fails
	// here even if the names stay the same. Value 4, for example, must give
	// PublisherState_Creat_Room_Process.
	const char *names[] = {
	    "PublisherState_Init",
	    "PublisherState_Login_Process",
	    "PublisherState_Login_Success",
	    "PublisherState_Login_Failed",
	    "PublisherState_Creat_Room_Process",
	    "PublisherState_Creat_Room_Success",
	    "PublisherState_Creat_Room_Failed",
	    "PublisherState_Join_Room_Process",
	    "PublisherState_Join_Room_Success",
	    "PublisherState_Join_Room_Failed",
	    "PublisherState_Leave_Room_Process",
	    "PublisherState_Leave_Room_Success",
	};
	for (int32_t value = 0; value < 12; ++value) {
		EXPECT_EQ(stateName(value), names[value]);
	}
	// 12 and -1 lie just outside the twelve names, and the two extremes would expose a lookup that
	// uses the value as an index without checking its range.
	for (int32_t value : {12, -1, 100, INT32_MIN, INT32_MAX}) {
		SCOPED_TRACE(value);
		EXPECT_EQ(stateName(value), "");
	}
}

} // namespace
