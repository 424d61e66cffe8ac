// The Janus library's event table and a room's course through it, without a network: what
// each event, in each stage of a room, makes the host hear; which interruptions pass and which
// never do; that a failure is told once and its detail recorded once; and that the project's
// README shows the table the code dispatches through.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "janus_events.h"

namespace qxtest {
namespace {

using qxrtc_janus::Cause;
using qxrtc_janus::causeOf;
using qxrtc_janus::Effect;
using qxrtc_janus::effectOf;
using qxrtc_janus::JanusEvent;
using qxrtc_janus::kEventRules;
using qxrtc_janus::Notice;
using qxrtc_janus::PublishCourse;
using qxrtc_janus::Stage;

// allEvents casts each number below this to an event, so the enumerators have to run from 0
// without gaps, with kCount last.
constexpr std::size_t kEvents = static_cast<std::size_t>(JanusEvent::kCount);

std::vector<JanusEvent> allEvents()
{
	std::vector<JanusEvent> events;
	for (std::size_t i = 0; i < kEvents; ++i) {
		events.push_back(static_cast<JanusEvent>(i));
	}
	return events;
}

const char *nameOf(JanusEvent event)
{
	return qxrtc_janus::ruleOf(event).name;
}

// A course brought to `stage` the way a room gets there.
PublishCourse courseIn(Stage stage)
{
	PublishCourse course;
	// A new course already stands in kLogin, so that stage needs no step; the other three start
	// with beginJoin.
	if (stage == Stage::kLogin) {
		return course;
	}
	course.beginJoin();
	if (stage == Stage::kJoined) {
		// Both confirmations are needed: after either one alone the course stays in kJoining.
		// Their order is free.
		course.take(JanusEvent::kConfigured);
		course.take(JanusEvent::kWebrtcUp);
	} else if (stage == Stage::kEnded) {
		course.end();
	}
	return course;
}

// What the host hears of each event while the join is on its way and once it succeeded (no
// interruption yet); after the end (a failed join, a leave) nothing but the leave is told.
struct Heard {
	JanusEvent event;
	Notice joining;
	Notice joined;
};

constexpr Notice kQuiet = Notice::kNone;
constexpr Notice kFailed = Notice::kJoinFailed;
constexpr Notice kCut = Notice::kInterrupted;

// The size check in the test below makes a new event need a row here. The two columns are
// independent: kError fails a join but is quiet once joined, while kMediaMissing is quiet during
// the join and interrupts afterwards. kConfigured and kWebrtcUp are quiet in the first column
// because each is only half of what a join needs.
const Heard kHeard[] = {
    {JanusEvent::kAck, kQuiet, kQuiet},
    {JanusEvent::kSuccess, kQuiet, kQuiet},
    {JanusEvent::kError, kFailed, kQuiet},
    {JanusEvent::kJoined, kQuiet, kQuiet},
    {JanusEvent::kConfigured, kQuiet, kQuiet},
    {JanusEvent::kParticipants, kQuiet, kQuiet},
    {JanusEvent::kRemoved, kFailed, kCut},
    {JanusEvent::kOtherPluginEvent, kQuiet, kQuiet},
    {JanusEvent::kWebrtcUp, kQuiet, kQuiet},
    {JanusEvent::kMediaReceiving, kQuiet, kQuiet},
    {JanusEvent::kMediaMissing, kQuiet, kCut},
    {JanusEvent::kSlowlink, kQuiet, kQuiet},
    {JanusEvent::kHangup, kFailed, kCut},
    {JanusEvent::kDetached, kFailed, kCut},
    {JanusEvent::kSessionTimeout, kFailed, kCut},
    {JanusEvent::kTrickle, kQuiet, kQuiet},
    {JanusEvent::kTrickleCompleted, kQuiet, kQuiet},
    {JanusEvent::kSocketLost, kFailed, kCut},
    {JanusEvent::kNoAnswer, kFailed, kQuiet},
    {JanusEvent::kSilent, kQuiet, kCut},
    {JanusEvent::kHeardAgain, kQuiet, kQuiet},
    {JanusEvent::kPipelineError, kFailed, kCut},
    {JanusEvent::kPeerFailed, kFailed, kCut},
    {JanusEvent::kPeerDisconnected, kQuiet, kCut},
    {JanusEvent::kPeerConnected, kQuiet, kQuiet},
    {JanusEvent::kJoinDeadline, kFailed, kQuiet},
};

TEST(JanusEventsTest, EachEventInEachStageTellsTheHostWhatTheTableSays)
{
	ASSERT_EQ(std::size(kHeard), kEvents);
	for (const Heard &heard : kHeard) {
		SCOPED_TRACE(nameOf(heard.event));
		// The expected notices have no column for the kind of media, so both values of the flag
		// must give the same result.
		for (const bool video : {false, true}) {
			const Cause cause = causeOf(heard.event, video);
			// Each stage gets its own course because take changes it: a kHangup taken while
			// joining ends the course, which could then not show what a joined one does.
			PublishCourse joining = courseIn(Stage::kJoining);
			EXPECT_EQ(joining.take(heard.event, cause).notice, heard.joining);
			PublishCourse joined = courseIn(Stage::kJoined);
			EXPECT_EQ(joined.take(heard.event, cause).notice, heard.joined);
			PublishCourse ended = courseIn(Stage::kEnded);
			EXPECT_EQ(ended.take(heard.event, cause).notice, Notice::kNone);
			// The end is final: even kConfigured and kWebrtcUp, which complete a join, leave an
			// ended course where it is.
			EXPECT_EQ(ended.stage(), Stage::kEnded);
			// A room before its join has no events: a login's steps tell their own failure.
			PublishCourse login = courseIn(Stage::kLogin);
			EXPECT_EQ(login.take(heard.event, cause).notice, Notice::kNone);
			EXPECT_EQ(login.stage(), Stage::kLogin);
		}
	}
}

TEST(JanusEventsTest, TheJoinSucceedsWithBothConfirmationsInEitherOrderAndFailsOnce)
{
	for (const bool answerFirst : {true, false}) {
		PublishCourse course = courseIn(Stage::kJoining);
		const JanusEvent first = answerFirst ? JanusEvent::kConfigured : JanusEvent::kWebrtcUp;
		const JanusEvent second = answerFirst ? JanusEvent::kWebrtcUp : JanusEvent::kConfigured;
		EXPECT_EQ(course.take(first).notice, Notice::kNone);
		// One confirmation must not move the stage, or the host would be told of a success before
		// the other half arrived.
		EXPECT_EQ(course.stage(), Stage::kJoining);
		EXPECT_EQ(course.take(second, causeOf(second)).notice, Notice::kJoinSucceeded);
		EXPECT_EQ(course.stage(), Stage::kJoined);
	}
	PublishCourse course = courseIn(Stage::kJoining);
	const auto failed = course.take(JanusEvent::kHangup, causeOf(JanusEvent::kHangup));
	EXPECT_EQ(failed.notice, Notice::kJoinFailed);
	EXPECT_TRUE(failed.recordDetail);
	EXPECT_EQ(course.stage(), Stage::kEnded);
	// kPipelineError would fail a join by itself, but kHangup has already ended this one, so it
	// brings neither a second notice nor a second detail to record.
	const auto again = course.take(JanusEvent::kPipelineError, causeOf(JanusEvent::kPipelineError));
	EXPECT_EQ(again.notice, Notice::kNone);
	EXPECT_FALSE(again.recordDetail);
	// The pair that makes a join succeed comes too late here: a failed join cannot turn into a
	// success.
	EXPECT_EQ(course.take(JanusEvent::kWebrtcUp).notice, Notice::kNone);
	EXPECT_EQ(course.take(JanusEvent::kConfigured).notice, Notice::kNone);
}

// The event that ends each interruption of a live publish, or none: a loss.
struct Passing {
	JanusEvent cut;
	bool video;
	std::optional<JanusEvent> restoredBy;
};

// The events here are those with kCut in the joined column of kHeard, with kMediaMissing given
// once for each kind of media. No size check ties the two tables, so a new interrupting event has
// to be added here by hand.
const Passing kPassing[] = {
    {JanusEvent::kMediaMissing, false, JanusEvent::kMediaReceiving},
    {JanusEvent::kMediaMissing, true, JanusEvent::kMediaReceiving},
    {JanusEvent::kHangup, false, JanusEvent::kWebrtcUp},
    {JanusEvent::kSilent, false, JanusEvent::kHeardAgain},
    {JanusEvent::kPeerFailed, false, JanusEvent::kPeerConnected},
    {JanusEvent::kPeerDisconnected, false, JanusEvent::kPeerConnected},
    {JanusEvent::kRemoved, false, std::nullopt},
    {JanusEvent::kDetached, false, std::nullopt},
    {JanusEvent::kSessionTimeout, false, std::nullopt},
    {JanusEvent::kSocketLost, false, std::nullopt},
    {JanusEvent::kPipelineError, false, std::nullopt},
};

TEST(JanusEventsTest, AnInterruptionPassesOnlyByItsOwnEventAndALossNever)
{
	for (const Passing &passing : kPassing) {
		SCOPED_TRACE(std::string(nameOf(passing.cut)) + (passing.video ? " (video)" : ""));
		PublishCourse course = courseIn(Stage::kJoined);
		const auto cut = course.take(passing.cut, causeOf(passing.cut, passing.video));
		EXPECT_EQ(cut.notice, Notice::kInterrupted);
		// A loss leaves its detail for qxrtc_failure_detail; what passes leaves none.
		EXPECT_EQ(cut.recordDetail, !passing.restoredBy.has_value());
		// The course remembers which causes are outstanding. A repeated cause adds nothing and is
		// quiet, unlike a second, different cause, which gives kStillInterrupted.
		EXPECT_EQ(course.take(passing.cut, causeOf(passing.cut, passing.video)).notice, Notice::kNone)
		    << "the same cause again is no news";
		const Cause cause = causeOf(passing.cut, passing.video);
		// Tries every restoring event against this one outstanding cause. An event with another
		// cause is really taken and must change nothing; one with the same cause is only compared
		// with the table, since taking it would end the interruption before the remaining events
		// were tried.
		for (const JanusEvent other : allEvents()) {
			for (const bool video : {false, true}) {
				if (effectOf(other, Stage::kJoined) != Effect::kRestore) {
					continue;
				}
				if (causeOf(other, video) == cause) {
					// For a loss restoredBy is empty, and an empty optional equals no event, so
					// any restoring event that shares a loss's cause fails here.
					EXPECT_EQ(passing.restoredBy, other) << nameOf(other) << " restores it";
					continue;
				}
				EXPECT_EQ(course.take(other, causeOf(other, video)).notice, Notice::kNone)
				    << nameOf(other) << (video ? " (video)" : "") << " restored it";
			}
		}
		if (passing.restoredBy) {
			// The cause is still outstanding after all the events above, so its own event must now
			// restore it. The flag is the one used for the cut, so that both events name the same
			// cause.
			EXPECT_EQ(course.take(*passing.restoredBy, causeOf(*passing.restoredBy, passing.video)).notice,
				  Notice::kRestored);
		}
		// An interruption is told by notices alone: the stage remains kJoined during it and after
		// it, even for a loss.
		EXPECT_EQ(course.stage(), Stage::kJoined);
	}
}

TEST(JanusEventsTest, SeveralCausesAreOneInterruptionRestoredWhenTheLastPasses)
{
	PublishCourse course = courseIn(Stage::kJoined);
	// The outstanding causes go from one (silence) to two (video missing), back to one when Janus
	// is heard again, and to none when video is received. Only the first and the last step are an
	// interruption and a restoration; going from two to one is quiet.
	EXPECT_EQ(course.take(JanusEvent::kSilent, causeOf(JanusEvent::kSilent)).notice, Notice::kInterrupted);
	EXPECT_EQ(course.take(JanusEvent::kMediaMissing, causeOf(JanusEvent::kMediaMissing, true)).notice,
		  Notice::kStillInterrupted);
	EXPECT_EQ(course.take(JanusEvent::kHeardAgain, causeOf(JanusEvent::kHeardAgain)).notice, Notice::kNone);
	EXPECT_EQ(course.take(JanusEvent::kMediaReceiving, causeOf(JanusEvent::kMediaReceiving, true)).notice,
		  Notice::kRestored);

	// One loss's detail is kept: a second loss records none.
	const auto lost = course.take(JanusEvent::kSocketLost, causeOf(JanusEvent::kSocketLost));
	EXPECT_EQ(lost.notice, Notice::kInterrupted);
	EXPECT_TRUE(lost.recordDetail);
	const auto detached = course.take(JanusEvent::kDetached, causeOf(JanusEvent::kDetached));
	EXPECT_EQ(detached.notice, Notice::kStillInterrupted);
	EXPECT_FALSE(detached.recordDetail);
	course.end();
	EXPECT_EQ(course.take(JanusEvent::kPeerConnected, causeOf(JanusEvent::kPeerConnected)).notice, Notice::kNone);
}

TEST(JanusEventsTest, JanussMessagesAreClassifiedByTheirName)
{
	// The match is exact and case-sensitive, so "Event", the empty name and an unlisted name give
	// no event. The name alone tells only part: "media" gives kMediaReceiving and "trickle" gives
	// kTrickle, and no name here leads to kMediaMissing or kTrickleCompleted.
	const std::pair<const char *, std::optional<JanusEvent>> names[] = {
	    {"ack", JanusEvent::kAck},
	    {"success", JanusEvent::kSuccess},
	    {"pong", JanusEvent::kSuccess},
	    {"error", JanusEvent::kError},
	    {"event", JanusEvent::kOtherPluginEvent},
	    {"webrtcup", JanusEvent::kWebrtcUp},
	    {"media", JanusEvent::kMediaReceiving},
	    {"slowlink", JanusEvent::kSlowlink},
	    {"hangup", JanusEvent::kHangup},
	    {"detached", JanusEvent::kDetached},
	    {"timeout", JanusEvent::kSessionTimeout},
	    {"trickle", JanusEvent::kTrickle},
	    {"", std::nullopt},
	    {"Event", std::nullopt},
	    {"keepalive", std::nullopt},
	};
	for (const auto &[name, event] : names) {
		EXPECT_EQ(qxrtc_janus::messageKind(name), event) << name;
	}
	EXPECT_EQ(qxrtc_janus::answerKind(0), JanusEvent::kSuccess);
	EXPECT_EQ(qxrtc_janus::answerKind(426), JanusEvent::kError);
	// Being negative does not decide the kind: -1 and -2 have events of their own, while -3 is an
	// error just like the positive 426.
	EXPECT_EQ(qxrtc_janus::answerKind(-3), JanusEvent::kError);
	EXPECT_EQ(qxrtc_janus::answerKind(-1), JanusEvent::kNoAnswer);
	EXPECT_EQ(qxrtc_janus::answerKind(-2), JanusEvent::kSocketLost);
	// A login fails on every answer but a success.
	EXPECT_EQ(effectOf(JanusEvent::kSuccess, Stage::kLogin), Effect::kAnswer);
	for (const JanusEvent failed : {JanusEvent::kError, JanusEvent::kNoAnswer, JanusEvent::kSocketLost}) {
		EXPECT_EQ(effectOf(failed, Stage::kLogin), Effect::kFail) << nameOf(failed);
	}
}

// The cells of the README's event table: the rows of its section by their first cell, in
// backticks.
std::map<std::string, std::vector<std::string>> readmeRows()
{
	// QX_JANUS_README has to be a path defined by the build. If the file cannot be opened, the
	// loop does not run and the map stays empty, so the test stops at its first missing row.
	std::ifstream file(QX_JANUS_README);
	std::map<std::string, std::vector<std::string>> rows;
	std::string line;
	bool inSection = false;
	while (std::getline(file, line)) {
		// Any second-level heading opens or closes the section. A "### " heading does not match,
		// so subsections stay inside it.
		if (line.rfind("## ", 0) == 0) {
			inSection = line.rfind("## What Janus's messages do", 0) == 0;
			continue;
		}
		// Only rows whose first cell opens with a backtick count, which leaves out the table's
		// header and separator lines.
		if (!inSection || line.rfind("| `", 0) != 0) {
			continue;
		}
		std::vector<std::string> cells;
		// Dropping the leading bar makes the event's name cell 0 instead of an empty cell. A bar
		// inside a cell's text would split it and shift the columns after it.
		std::stringstream cellsText(line.substr(1));
		std::string cell;
		while (std::getline(cellsText, cell, '|')) {
			const auto first = cell.find_first_not_of(' ');
			const auto last = cell.find_last_not_of(' ');
			// A blank cell is kept as an empty string, so that the later cells keep their
			// positions.
			cells.push_back(first == std::string::npos ? std::string()
								   : cell.substr(first, last - first + 1));
		}
		// Six cells are the name, the description and the four stages, which keeps the test's
		// index of 2 + stage in range.
		if (cells.size() >= 6 && cells[0].size() > 2) {
			// Strips the backticks: "`ack`" has 5 characters, and the 3 from position 1 give
			// "ack". If a name is repeated, the later row replaces the earlier one.
			rows[cells[0].substr(1, cells[0].size() - 2)] = cells;
		}
	}
	return rows;
}

TEST(JanusEventsTest, TheReadmeShowsTheTableTheCodeDispatchesThrough)
{
	const auto rows = readmeRows();
	std::set<std::string> names;
	for (const auto &rule : kEventRules) {
		SCOPED_TRACE(rule.name);
		EXPECT_TRUE(names.insert(rule.name).second) << "a name given twice";
		const auto row = rows.find(rule.name);
		// Has to stop the test, since the loop below dereferences the row.
		ASSERT_NE(row, rows.end()) << "no row in " << QX_JANUS_README;
		// event | what Janus sends or what happens | login | joining | publishing | ended | ...
		for (std::size_t stage = 0; stage < static_cast<std::size_t>(Stage::kCount); ++stage) {
			// The stage columns follow the order of the Stage enumerators: stage 0 reads cell 2
			// and stage 3 reads cell 5. The text must equal effectName's exactly, apart from
			// surrounding spaces.
			EXPECT_EQ(row->second[2 + stage], qxrtc_janus::effectName(rule.effects[stage]))
			    << "stage " << qxrtc_janus::stageName(static_cast<Stage>(stage));
		}
	}
	// The loop has found a row for each rule, so equal numbers mean the README has no further
	// event.
	EXPECT_EQ(rows.size(), kEvents) << "a row the code does not have";
}

} // namespace
} // namespace qxtest
