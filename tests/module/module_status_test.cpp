// "on_qx_push_status" as a host application receives it: status 2 with the room's id and
// the live id once publishing runs, 4 for each way a run can fail, three entries in its call
// data; each status also in the host's log, and each failure as the output's last error,
// set before the signal; a lost connection and its restoration in the log; the two other
// declared signals stay silent.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <obs.h>

#include "module_host.h"
#include "output_probe.h"
#include "qxrtc_loopback/loopback_control.h"
#include "qx_base/line_budget.h"

namespace {

using namespace qxmoduletest;
using Entries = std::vector<std::pair<std::string, std::size_t>>;

// What host applications built before keep reading: the signal's name and its two values.
static_assert(std::string_view(qx_push_status::kSignalName) == "on_qx_push_status");
static_assert(qx_push_status::kPublishing == 2 && qx_push_status::kFailed == 4);

// Each test starts from a reset loopback, so the rooms, calls and scripts it reads are its own and
// the first room it makes is roomIds()[0]. Tests that loop over cases reset again for each row for
// the same reason.
class ModuleStatus : public ::testing::Test {
protected:
	void SetUp() override
	{
		moduleHost();
		useVideo(qxheadless::VideoSettings{});
		qxrtc_loopback::reset();
	}

	// QX_RTC_STEP_TIMEOUT_MS for as long as it lives.
	class StepTimeout {
	public:
		// The variable has to be set before the output under test is made and has to outlast its
		// starts, so a test declares this object ahead of its TestOutput. The destructor unsets
		// the variable and does not put back a value that was there before.
		explicit StepTimeout(const char *ms) { setenv(kVariable, ms, 1); }
		~StepTimeout() { unsetenv(kVariable); }
		StepTimeout(const StepTimeout &) = delete;
		StepTimeout &operator=(const StepTimeout &) = delete;

	private:
		static constexpr const char *kVariable = "QX_RTC_STEP_TIMEOUT_MS";
	};

	// A refusal that is used up after one pass through the step it is set on, so a later start of
	// the same output gets through. Callers may replace the outcome and keep the code and message.
	static qxrtc_loopback::Script failing()
	{
		qxrtc_loopback::Script script;
		script.outcome = qxrtc_loopback::Outcome::kFail;
		script.code = -7;
		script.message = "refused";
		script.times = 1;
		return script;
	}
};

TEST_F(ModuleStatus, ReportsPublishingWithTheRoomsIdAndTheLiveId)
{
	// Log checks count from this mark on, so lines written by earlier tests in the same process do
	// not disturb the exact counts below.
	const std::size_t from = qxheadless::LogCapture::instance().mark();
	TestOutput output;
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	// Waiting for one status alone would miss a surplus one that comes right after it. Letting the
	// loopback run idle first gives the size check below a chance to see it.
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());

	const auto statuses = output.statuses();
	ASSERT_EQ(statuses.size(), 1u);
	const auto rooms = qxrtc_loopback::roomIds();
	ASSERT_EQ(rooms.size(), 1u);
	EXPECT_EQ(statuses[0].status, qx_push_status::kPublishing);
	EXPECT_EQ(statuses[0].conferenceId, rooms[0]);
	EXPECT_EQ(statuses[0].liveId, "abc");
	// Sizes are those of the raw call data: libobs stores an integer as 8 bytes and a string with
	// its terminating zero, so "abc" takes 4. The comparison also fixes the order of the entries
	// and rules out a fourth.
	EXPECT_EQ(statuses[0].entries, (Entries{{"status", 8}, {"conferenceid", rooms[0].size() + 1}, {"liveid", 4}}));
	EXPECT_EQ(statuses[0].lastError, "");
	EXPECT_EQ(countLines(LOG_INFO, "rtc-output publishing in room " + rooms[0], from), 1u);
	EXPECT_TRUE(linesContaining(" failed: ", from).empty());
}

struct FailureCase {
	const char *name;
	qxrtc_loopback::Step step;
	qxrtc_loopback::Outcome outcome;
	// The output's last error; the host's WARNING line is "rtc-output " and this.
	const char *error;
	// The run had a room when it failed: its status names it.
	bool roomReached;
};

TEST_F(ModuleStatus, ReportsEachFailedStepOnceWithStatusFourItsLogLineAndItsLastError)
{
	using qxrtc_loopback::Outcome;
	using qxrtc_loopback::Step;
	// Rows follow the order of a run's steps. The first three fail before there is a room, so
	// their status carries an empty id; the last two already have one. Each row runs with code -7
	// and the message "refused", but only the refused room is expected to show them in its text.
	const FailureCase cases[] = {
	    {"login refused", Step::kLogin, Outcome::kFail, "login failed: the service refused the login", false},
	    {"room refused", Step::kCreateRoom, Outcome::kFail,
	     "room creation failed: the service refused the room (code -7: refused)", false},
	    {"room without a room", Step::kCreateRoom, Outcome::kSucceedWithoutRoom,
	     "room creation failed: the service reported a room and handed over none", false},
	    {"no local stream", Step::kCreateLocalStream, Outcome::kFail,
	     "join failed: the client library gave no local stream", true},
	    {"join refused", Step::kJoin, Outcome::kFail, "join failed: the room refused the join", true},
	};
	for (const FailureCase &row : cases) {
		SCOPED_TRACE(row.name);
		qxrtc_loopback::reset();
		qxrtc_loopback::Script script = failing();
		// Only the outcome differs from failing(); for kSucceedWithoutRoom the code and message
		// stay set, and the expected text shows that neither is reported.
		script.outcome = row.outcome;
		qxrtc_loopback::setScript(row.step, script);
		const std::size_t from = qxheadless::LogCapture::instance().mark();
		TestOutput output;
		ASSERT_TRUE(output.start());
		ASSERT_TRUE(output.waitForStatuses(1));
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		const auto statuses = output.statuses();
		ASSERT_EQ(statuses.size(), 1u);
		EXPECT_EQ(statuses[0].status, qx_push_status::kFailed);
		// at(0) throws when a row that should have reached a room has none, which fails the test.
		// For the other rows the id is empty and its entry below is 1 byte, the terminating zero
		// alone.
		const std::string room = row.roomReached ? qxrtc_loopback::roomIds().at(0) : "";
		EXPECT_EQ(statuses[0].conferenceId, room);
		EXPECT_EQ(statuses[0].liveId, "abc");
		EXPECT_EQ(statuses[0].entries,
			  (Entries{{"status", 8}, {"conferenceid", room.size() + 1}, {"liveid", 4}}));
		EXPECT_EQ(statuses[0].lastError, row.error);
		// Lines come back with their level in front, and 200 is libobs's LOG_WARNING. Comparing
		// the whole list shows both that the line is there and that no second failure line was
		// written.
		EXPECT_EQ(linesContaining(" failed: ", from),
			  std::vector<std::string>{"200 rtc-output " + std::string(row.error)});
		EXPECT_TRUE(linesContaining("rtc-output publishing in room", from).empty());
	}
}

TEST_F(ModuleStatus, ARefusedRoomFailsThatStartAndTheNextStartOfTheOutputPublishes)
{
	qxrtc_loopback::Script refuse = failing();
	refuse.code = -7;
	refuse.message = "quota exceeded";
	qxrtc_loopback::setScript(qxrtc_loopback::Step::kCreateRoom, refuse);
	const std::size_t from = qxheadless::LogCapture::instance().mark();
	const char *const refused = "room creation failed: the service refused the room (code -7: quota exceeded)";
	HostFrames frames;
	TestOutput output;
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	// The host's stop has to come between the two starts even though the run has failed: a start
	// of an output that is still active is refused.
	output.stop();
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());

	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(2));
	const auto rooms = qxrtc_loopback::roomIds();
	// Two starts but one room: the refused creation left no id behind, so rooms[0] belongs to the
	// second start.
	ASSERT_EQ(rooms.size(), 1u);
	output.stop();
	ASSERT_TRUE(frames.waitUntil([&] { return publisherLeft(rooms[0]); }));

	const auto statuses = output.statuses();
	ASSERT_EQ(statuses.size(), 2u);
	EXPECT_EQ(statuses[0].status, qx_push_status::kFailed);
	EXPECT_EQ(statuses[0].lastError, refused);
	EXPECT_EQ(statuses[1].status, qx_push_status::kPublishing);
	EXPECT_EQ(statuses[1].conferenceId, rooms[0]);
	// Counted from a mark set before the first start, so these four checks cover both runs: one
	// failure line from the first, one publishing line from the second.
	EXPECT_EQ(countLines(LOG_WARNING, "rtc-output " + std::string(refused), from), 1u);
	EXPECT_EQ(countLines(LOG_INFO, "rtc-output publishing in room " + rooms[0], from), 1u);
	EXPECT_EQ(linesContaining("rtc-output publishing in room", from).size(), 1u);
	EXPECT_EQ(linesContaining(" failed: ", from).size(), 1u);
}

TEST_F(ModuleStatus, AJoinNeverAnsweredFailsAtTheStepTimeout)
{
	// Read when the output's publisher is made and at each start.
	const StepTimeout timeout("1000");
	// Unlike a refusal, this join gives the module nothing to react to, so only its own time limit
	// can end the run. The 1000 ms in the expected texts is the value set above.
	qxrtc_loopback::Script silent;
	silent.outcome = qxrtc_loopback::Outcome::kNeverAnswer;
	silent.times = 1;
	qxrtc_loopback::setScript(qxrtc_loopback::Step::kJoin, silent);
	const std::size_t from = qxheadless::LogCapture::instance().mark();
	TestOutput output;
	ASSERT_TRUE(output.start());
	const std::optional<PushStatus> status = output.waitForStatus(0);
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(status->status, qx_push_status::kFailed);
	EXPECT_EQ(status->lastError, "join failed: no answer to the join within 1000 ms");
	EXPECT_EQ(countLines(LOG_WARNING, "rtc-output join failed: no answer to the join within 1000 ms", from), 1u);
	EXPECT_EQ(output.statusCount(), 1u);
}

TEST_F(ModuleStatus, ALostConnectionWarnsItsRestorationInformsAndALossNotRestoredFailsOnce)
{
	const StepTimeout timeout("1000");
	const std::size_t from = qxheadless::LogCapture::instance().mark();
	TestOutput output;
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	const std::string room = qxrtc_loopback::roomIds().at(0);
	qxrtc_loopback::FireArgs toTheRoom;
	toTheRoom.roomId = room;
	// The module hears of the connection on the publisher's worker, after the library's delivery.
	const auto logged = [&](int level, const std::string &text, std::size_t times) {
		const auto until = std::chrono::steady_clock::now() + kDefaultWaitBound;
		while (countLines(level, text, from) < times && std::chrono::steady_clock::now() < until) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return countLines(level, text, from) == times;
	};
	const std::string interrupted = "connection interrupted in room " + room;

	// The first loss has to be restored within the 1000 ms limit, or it would fail the run by
	// itself. Waiting for its log line before firing the restoration makes sure the module has
	// handled the loss.
	qxrtc_loopback::fire(qxrtc_loopback::Notification::kConnectionInterrupted, toTheRoom);
	ASSERT_TRUE(logged(LOG_WARNING, "rtc-output " + interrupted, 1));
	// A mere interruption already sets the last error, though it raises no status: the count below
	// is still the one from publishing.
	EXPECT_EQ(std::string(obs_output_get_last_error(output.get())), interrupted);
	qxrtc_loopback::fire(qxrtc_loopback::Notification::kConnectionRestored, toTheRoom);
	ASSERT_TRUE(logged(LOG_INFO, "rtc-output connection restored in room " + room, 1));
	EXPECT_EQ(output.statusCount(), 1u);

	// This loss is left unrestored, so the limit runs out. waitForStatus takes an index from zero,
	// so 1 is the second status, after the publishing one.
	qxrtc_loopback::fire(qxrtc_loopback::Notification::kConnectionInterrupted, toTheRoom);
	const std::optional<PushStatus> failed = output.waitForStatus(1);
	ASSERT_TRUE(failed.has_value());
	const char *const lost = "connection failed: the connection was lost and not restored within 1000 ms";
	EXPECT_EQ(failed->status, qx_push_status::kFailed);
	EXPECT_EQ(failed->conferenceId, room);
	EXPECT_EQ(failed->liveId, "abc");
	EXPECT_EQ(failed->lastError, lost);
	// Two warnings, one for each loss; the failure has a line of its own, and it is the only one
	// containing " failed: ".
	EXPECT_EQ(countLines(LOG_WARNING, "rtc-output " + interrupted, from), 2u);
	EXPECT_EQ(linesContaining(" failed: ", from), std::vector<std::string>{"200 rtc-output " + std::string(lost)});

	// The room is still held; the host's stop leaves it, and the failure stays the only one.
	output.stop();
	HostFrames frames;
	ASSERT_TRUE(frames.waitUntil([&] { return publisherLeft(room); }));
	EXPECT_EQ(output.statusCount(), 2u);
	EXPECT_EQ(linesContaining("rtc-output publishing in room", from).size(), 1u);
}

// A connection that flaps (or a server that keeps saying so) writes a bounded number of lines
// into the host's log; the lines left out are counted in the next one let through.
TEST_F(ModuleStatus, AFlappingConnectionWritesABoundedNumberOfLines)
{
	const std::size_t from = qxheadless::LogCapture::instance().mark();
	TestOutput output;
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	const std::string room = qxrtc_loopback::roomIds().at(0);
	qxrtc_loopback::FireArgs toTheRoom;
	toTheRoom.roomId = room;
	constexpr int kPairs = 2000;
	// Taken before the flood, so that the elapsed time covers the 4000 notifications as well as
	// the sleep, and a slow machine raises the allowed number of lines accordingly.
	const auto started = std::chrono::steady_clock::now();
	for (int pair = 0; pair < kPairs; ++pair) {
		qxrtc_loopback::fire(qxrtc_loopback::Notification::kConnectionInterrupted, toTheRoom);
		qxrtc_loopback::fire(qxrtc_loopback::Notification::kConnectionRestored, toTheRoom);
	}
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	// A period later one more interruption is let through and names what was left out.
	std::this_thread::sleep_for(qx_text::LineBudget::kPeriod + std::chrono::milliseconds(100));
	const auto elapsed = std::chrono::steady_clock::now() - started;
	qxrtc_loopback::fire(qxrtc_loopback::Notification::kConnectionInterrupted, toTheRoom);
	// Looks only at interruption lines, because the notification fired after the pause is an
	// interruption and so carries the count of what was dropped.
	const auto leftOutNamed = [&] {
		for (const std::string &line : linesContaining("rtc-output connection interrupted", from)) {
			if (line.find("left out before") != std::string::npos) {
				return true;
			}
		}
		return false;
	};
	const auto until = std::chrono::steady_clock::now() + kDefaultWaitBound;
	while (!leftOutNamed() && std::chrono::steady_clock::now() < until) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	EXPECT_TRUE(leftOutNamed());
	// The division drops the part period, and a span that does not begin on a period boundary can
	// touch one more, hence the 2. A run of 2.5 periods gives 2 + 2 = 4 periods' worth of lines,
	// held against interruptions and restorations together.
	const auto periods = static_cast<std::size_t>(elapsed / qx_text::LineBudget::kPeriod) + 2;
	const std::size_t lines = linesContaining("rtc-output connection interrupted", from).size() +
				  linesContaining("rtc-output connection restored", from).size();
	EXPECT_LE(lines, periods * qx_text::LineBudget::kLinesPerPeriod);
	// The last interruption is never restored, so this test must not shorten the step timeout: a
	// short limit would turn that loss into a second, failed status.
	EXPECT_EQ(output.statusCount(), 1u);
	// An exact match: the note on left out lines belongs to the log line and does not get into the
	// last error.
	EXPECT_EQ(std::string(obs_output_get_last_error(output.get())), "connection interrupted in room " + room);
}

// A failure names the room its own run reached, or none: never the room of an earlier start.
TEST_F(ModuleStatus, AFailureAfterASuccessCarriesItsOwnRunsRoomOrNone)
{
	const struct {
		const char *name;
		qxrtc_loopback::Step step;
		bool reachedARoom;
	} cases[] = {{"join refused", qxrtc_loopback::Step::kJoin, true},
		     {"login refused", qxrtc_loopback::Step::kLogin, false}};
	for (const auto &row : cases) {
		SCOPED_TRACE(row.name);
		qxrtc_loopback::reset();
		TestOutput output;
		ASSERT_TRUE(output.start());
		ASSERT_TRUE(output.waitForStatuses(1));
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		output.stop();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());

		// Set only after the first run has published and stopped. The script works once, so set
		// any earlier it would be spent on the first start.
		qxrtc_loopback::setScript(row.step, failing());
		ASSERT_TRUE(output.start());
		ASSERT_TRUE(output.waitForStatuses(2));
		const auto statuses = output.statuses();
		const auto rooms = qxrtc_loopback::roomIds();
		// A room stays listed after it has been left, so a second run that gets as far as the join
		// makes two, and one refused at login still shows only the first run's.
		ASSERT_EQ(rooms.size(), row.reachedARoom ? 2u : 1u);
		EXPECT_EQ(statuses[0].conferenceId, rooms[0]);
		EXPECT_EQ(statuses[1].status, qx_push_status::kFailed);
		EXPECT_EQ(statuses[1].conferenceId, row.reachedARoom ? rooms[1] : "");
	}
}

TEST_F(ModuleStatus, AKeyWithoutMarkSendsTheWholeKeyAsLiveId)
{
	TestOutput output(
	    TestOutput::Options{.loginPin = {}, .attachService = true, .url = "rtc://room.example/", .key = "plain"});
	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	const auto statuses = output.statuses();
	EXPECT_EQ(statuses[0].liveId, "plain");
	// The live id is the last entry, and "plain" takes 5 characters and the terminating zero. With
	// no question mark in the key there is nothing to cut off.
	EXPECT_EQ(statuses[0].entries.back(), (std::pair<std::string, std::size_t>{"liveid", 6}));
}

TEST_F(ModuleStatus, AStartThePublisherRefusesLeavesCaptureForTheHostsStop)
{
	qxrtc_loopback::Script refuse;
	// The code alone makes this refusal; the outcome keeps its default. Initialization is refused
	// within the start call itself, so the host learns of it from the return value and no status
	// follows.
	refuse.code = -3;
	refuse.times = 1;
	qxrtc_loopback::setScript(qxrtc_loopback::Step::kInitialize, refuse);
	TestOutput output;
	EXPECT_FALSE(output.start());
	// The start returned false and yet the output is active, so a host that skipped the stop after
	// a failed start would leave capture running.
	EXPECT_TRUE(obs_output_active(output.get()));
	output.stop();
	EXPECT_FALSE(obs_output_active(output.get()));
	EXPECT_TRUE(output.statuses().empty());
}

TEST_F(ModuleStatus, DeclaresTheTwoOtherSignalsAndNeverEmitsThem)
{
	int otherSignals = 0;
	const auto count = [](void *param, calldata_t *) { ++*static_cast<int *>(param); };
	const std::size_t from = qxheadless::LogCapture::instance().mark();
	TestOutput output;
	signal_handler_t *signals = obs_output_get_signal_handler(output.get());
	signal_handler_connect(signals, "on_qx_push_linkstream_status", count, &otherSignals);
	signal_handler_connect(signals, "on_qx_push_media_event", count, &otherSignals);
	// libobs does not return an error when a handler is connected to an undeclared signal; it logs
	// that the signal was not found. The absence of that line is therefore the proof that both are
	// declared.
	EXPECT_TRUE(
	    qxheadless::LogCapture::instance()
		.texts([](const qxheadless::LogLine &line) { return line.text.find("not found") != std::string::npos; },
		       from)
		.empty());

	ASSERT_TRUE(output.start());
	ASSERT_TRUE(output.waitForStatuses(1));
	output.stop();
	// Handlers stay connected through the stop and until the loopback is idle, so a signal sent
	// while the run ends would be counted too.
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
	// Disconnecting finds a handler by its callback and its data pointer together, so both have to
	// be the ones used to connect.
	signal_handler_disconnect(signals, "on_qx_push_linkstream_status", count, &otherSignals);
	signal_handler_disconnect(signals, "on_qx_push_media_event", count, &otherSignals);
	EXPECT_EQ(otherSignals, 0);
}

} // namespace
