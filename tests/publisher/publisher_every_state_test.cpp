// A stop, a start or a destruction meeting the publisher in each of its states, crossed with
// the answer that the step it waits for gets next (and every step after it): whatever the
// order, a start is heard of at most once (exactly once when the host does not stop it),
// nothing is heard after its stop or once destruction began, every room joined is left, and
// every counted object is released.

#include <atomic>
#include <thread>

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::Outcome;
using qxrtc_loopback::Step;

enum class Answer { kSucceed, kFail, kNone };
const Answer everyAnswer[] = {Answer::kSucceed, Answer::kFail, Answer::kNone};

std::string answerName(Answer answer)
{
	switch (answer) {
	case Answer::kSucceed:
		return "succeeds";
	case Answer::kFail:
		return "fails";
	case Answer::kNone:
		return "never comes";
	}
	return {};
}

// Short enough to wait out the answers that never come.
constexpr int kStepTimeoutMs = 200;

const Step waitingSteps[] = {Step::kLogin, Step::kCreateRoom, Step::kJoin, Step::kLeave};

class EveryStateTest : public PublisherTest {
protected:
	// The two states that a run only passes within one task, set by hand from the step before
	// them with its answer held.
	static bool passedWithinATask(PublisherState state)
	{
		return state == PublisherState_Login_Success || state == PublisherState_Creat_Room_Success;
	}

	static bool waitsForTheLibrary(int32_t state)
	{
		return state == PublisherState_Login_Process || state == PublisherState_Creat_Room_Process ||
		       state == PublisherState_Join_Room_Process || state == PublisherState_Leave_Room_Process;
	}

	// A new publisher telling `heard`, in `met`, with every later step of the library held.
	void prepare(PublisherState met, RecordingListener &heard)
	{
		qxrtc_loopback::reset();
		const PublisherState from = met == PublisherState_Login_Success ? PublisherState_Login_Process
					    : met == PublisherState_Creat_Room_Success
						? PublisherState_Creat_Room_Process
						: met;
		reach(from, &heard);
		if (met != from) {
			Peer::forceState(*publisher, met);
		}
		for (Step step : waitingSteps) {
			script(step, Outcome::kHold);
		}
	}

	static bool anyHeld()
	{
		for (Step step : waitingSteps) {
			if (qxrtc_loopback::heldCount(step) > 0) {
				return true;
			}
		}
		return false;
	}

	// Answers every held step as `answer` says; true when one was held.
	static bool answerEveryHeld(Answer answer)
	{
		qxrtc_loopback::Script script;
		script.outcome = answer == Answer::kSucceed ? Outcome::kSucceed
				 : answer == Answer::kFail  ? Outcome::kFail
							    : Outcome::kNeverAnswer;
		script.code = -7;
		script.message = "quota exceeded";
		bool answered = false;
		for (Step step : waitingSteps) {
			while (qxrtc_loopback::answerHeld(step, script)) {
				answered = true;
			}
		}
		return answered;
	}

	// Answers what is held, and waits out the step timeouts, until the publisher waits for
	// nothing.
	void runToRest(Answer answer)
	{
		for (;;) {
			settle();
			if (answerEveryHeld(answer)) {
				continue;
			}
			const int32_t now = state();
			if (!waitsForTheLibrary(now)) {
				return;
			}
			ASSERT_TRUE(eventually([&] { return state() != now || anyHeld(); })) << stateName(now);
		}
	}

	// Destroys the publisher while another thread answers what is held, the leave that the
	// destructor asks for included.
	void destroyAnswering(Answer answer)
	{
		std::atomic<bool> destroyed{false};
		std::thread answering([&] {
			while (!destroyed.load()) {
				answerEveryHeld(answer);
				qxrtc_loopback::waitUntilHeld(Step::kLeave, std::chrono::milliseconds(1));
			}
		});
		publisher.reset();
		destroyed.store(true);
		answering.join();
	}

	// What every case ends with, its publisher gone.
	void expectEverythingLetGo(const RecordingListener &heard)
	{
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle());
		expectReferencesBalanced();
		EXPECT_TRUE(roomsLeftWrongly().empty()) << ::testing::PrintToString(roomsLeftWrongly());
		EXPECT_EQ(heard.heardWhileClosing(), 0) << "heard after destruction began";
	}

	template <class Case> void forEveryCase(Case run)
	{
		for (int32_t met = PublisherState_Init; met <= PublisherState_Leave_Room_Success; ++met) {
			for (Answer answer : everyAnswer) {
				SCOPED_TRACE(stateName(met) + ", the answer " + answerName(answer));
				run(static_cast<PublisherState>(met), answer);
				if (HasFatalFailure()) {
					return;
				}
			}
		}
	}
};

TEST_F(EveryStateTest, StopMeetsEveryState)
{
	forEveryCase([this](PublisherState met, Answer answer) {
		RecordingListener heard;
		prepare(met, heard);
		std::size_t resultsBefore = 0;
		Peer::withStepTimeout(*publisher, kStepTimeoutMs, [&] {
			resultsBefore = heard.results().size();
			publisher->stop();
		});
		runToRest(answer);
		EXPECT_EQ(heard.results().size(), resultsBefore) << "heard of after its stop";
		if (!passedWithinATask(met)) {
			const Peer::Snapshot s = Peer::snapshot(*publisher);
			EXPECT_TRUE(s.state == PublisherState_Init || s.state == PublisherState_Login_Failed ||
				    s.state == PublisherState_Creat_Room_Failed ||
				    s.state == PublisherState_Leave_Room_Success)
			    << "the stopped run has not ended: " << stateName(s.state);
			EXPECT_FALSE(s.holdsRoom);
		}
		destroyAnswering(answer);
		expectEverythingLetGo(heard);
	});
}

TEST_F(EveryStateTest, StartMeetsEveryState)
{
	forEveryCase([this](PublisherState met, Answer answer) {
		RecordingListener heard;
		prepare(met, heard);
		const ScopedStepTimeout shortSteps(std::to_string(kStepTimeoutMs));
		bool started = false;
		Peer::withStepTimeout(*publisher, kStepTimeoutMs, [&] { started = startRun("9", "live9"); });
		EXPECT_TRUE(started);
		runToRest(answer);

		// The start that reached the state, if any, and this one, unless a run in flight
		// refuses it.
		const bool refused = passedWithinATask(met) || met == PublisherState_Login_Process ||
				     met == PublisherState_Creat_Room_Process ||
				     met == PublisherState_Join_Room_Process || met == PublisherState_Join_Room_Success;
		const std::size_t starts = (met == PublisherState_Init ? 0u : 1u) + 1u;
		if (passedWithinATask(met)) {
			EXPECT_LE(heard.results().size(), starts);
		} else {
			EXPECT_EQ(heard.results().size(), starts - (refused ? 1u : 0u));
		}
		if (!refused) {
			EXPECT_EQ(qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kLogin).back().userId, "live9_9");
		}
		destroyAnswering(answer);
		expectEverythingLetGo(heard);
	});
}

TEST_F(EveryStateTest, DestructionMeetsEveryState)
{
	forEveryCase([this](PublisherState met, Answer answer) {
		RecordingListener heard;
		prepare(met, heard);
		Peer::withStepTimeout(*publisher, kStepTimeoutMs, [] {});
		destroyAnswering(answer);
		EXPECT_LE(heard.results().size(), met == PublisherState_Init ? 0u : 1u);
		expectEverythingLetGo(heard);
	});
}

} // namespace
