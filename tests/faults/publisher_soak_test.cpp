// Thousands of publishing runs, on the same publisher whatever the last run ended with (now and
// then a new one), while two threads push video and audio as fast as they can and the
// loopback answers after small random delays. Runs publish, fail at one step, or are stopped
// while a step waits for its answer. Every start the host does not stop has exactly one
// result, a stopped one none, each cycle ends at rest once the answers came, the counted
// objects balance at the end, and a watchdog turns a hang into a failure that names the cycle
// and what it was waiting for.
//
// QX_SOAK_CYCLES sets the number of cycles (fewer under the sanitizers); QX_SOAK_SEED
// repeats a run.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "faults_support.h"
#include "publisher_test_support.h"

namespace {

using qxfaults::environmentNumber;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Script;
using qxrtc_loopback::Step;
using Peer = QXRtcPublisherTestPeer;
using qxfaults::WaitingListener;

// Ends the process with a message when the soak stops making progress: a hang must fail the
// run, not hold up the machine that runs it.
class Watchdog {
public:
	explicit Watchdog(std::chrono::seconds noProgressBound) : bound(noProgressBound), thread([this] { watch(); }) {}
	~Watchdog()
	{
		{
			std::lock_guard lock(mutex);
			finished = true;
		}
		changed.notify_all();
		thread.join();
	}

	// Records what the soak is about to wait for.
	void progress(long cycle, const char *kind, const char *waitingFor, int32_t lastState)
	{
		std::lock_guard lock(mutex);
		where = "cycle " + std::to_string(cycle) + " (" + kind + ") waiting for " + waitingFor +
			", last state seen " + stateName(lastState);
		++ticks;
		changed.notify_all();
	}

private:
	void watch()
	{
		std::unique_lock lock(mutex);
		while (!finished) {
			const uint64_t before = ticks;
			if (!changed.wait_for(lock, bound, [&] { return finished || ticks != before; })) {
				std::fprintf(stderr, "soak: no progress for %lld s in %s\n",
					     static_cast<long long>(bound.count()), where.c_str());
				std::fflush(stderr);
				std::abort();
			}
		}
	}

	const std::chrono::seconds bound;
	std::mutex mutex;
	std::condition_variable changed;
	std::string where = "setup";
	uint64_t ticks = 0;
	bool finished = false;
	std::thread thread;
};

// Two threads that push video and audio into one publisher without pause, as the host's
// media threads do, until stopped. A publisher is never destroyed while they push.
class Pushers {
public:
	explicit Pushers(QXRtcPublisher &publisher)
	{
		video = std::thread([this, &publisher] {
			for (uint64_t n = 1; running.load(std::memory_order_relaxed); ++n) {
				const RtcVideoFrame record = records.i420(n * 33'333'333);
				publisher.pushVideoFrame(&record);
			}
		});
		audio = std::thread([this, &publisher] {
			for (uint64_t n = 1; running.load(std::memory_order_relaxed); ++n) {
				const RtcAudioFrame record = records.audio(n * 21'333'333);
				publisher.pushAudioFrame(&record);
			}
		});
	}
	~Pushers()
	{
		running = false;
		video.join();
		audio.join();
	}
	Pushers(const Pushers &) = delete;
	Pushers &operator=(const Pushers &) = delete;

private:
	const qxfaults::MediaRecords records;
	std::atomic<bool> running{true};
	std::thread video;
	std::thread audio;
};

enum class Cycle { kPublish, kStopInAStep, kJoinFails, kLoginFails, kRoomFails };

const char *nameOf(Cycle cycle)
{
	switch (cycle) {
	case Cycle::kPublish:
		return "publish";
	case Cycle::kStopInAStep:
		return "stop in a step";
	case Cycle::kJoinFails:
		return "join fails";
	case Cycle::kLoginFails:
		return "login fails";
	case Cycle::kRoomFails:
		return "room creation fails";
	}
	return "?";
}

int32_t expectedCode(Cycle cycle)
{
	switch (cycle) {
	case Cycle::kJoinFails:
		return 3;
	case Cycle::kLoginFails:
		return 1;
	case Cycle::kRoomFails:
		return 2;
	default:
		return 0;
	}
}

// Where a run stopped in `step` comes to rest once the step was answered with `outcome`: a
// room it was given is let go, a join it made is left.
PublisherState restAfterStop(Step step, Outcome outcome)
{
	if (outcome == Outcome::kSucceed || step == Step::kJoin) {
		return PublisherState_Leave_Room_Success;
	}
	return step == Step::kLogin ? PublisherState_Login_Failed : PublisherState_Creat_Room_Failed;
}

class PublisherSoakTest : public ::testing::Test {
protected:
	void SetUp() override { qxrtc_loopback::reset(); }

	void makePublisher()
	{
		pushers.reset();
		publisher = std::make_unique<QXRtcPublisher>(&listener);
		pushers = std::make_unique<Pushers>(*publisher);
	}

	void destroyPublisher()
	{
		pushers.reset();
		publisher.reset();
	}

	// Every answer of the library comes after its own small random delay.
	void scriptDelays(std::mt19937 &random)
	{
		std::uniform_int_distribution<int> delay(0, 2);
		for (Step step : {Step::kLogin, Step::kCreateRoom, Step::kJoin, Step::kLeave}) {
			Script script;
			script.delay = std::chrono::milliseconds(delay(random));
			qxrtc_loopback::setScript(step, script);
		}
	}

	static void scriptFailure(Step step, std::mt19937 &random)
	{
		Script script;
		script.outcome = Outcome::kFail;
		script.code = -static_cast<int32_t>(random() % 1000);
		script.message = "refused";
		script.times = 1;
		qxrtc_loopback::setScript(step, script);
	}

	// Every answer has been given and handled, also to what the handlers started.
	void settle()
	{
		qxfaults::settleFully([this] { Peer::barrier(*publisher); });
	}

	WaitingListener listener;
	std::unique_ptr<QXRtcPublisher> publisher;
	std::unique_ptr<Pushers> pushers;
};

} // namespace

TEST_F(PublisherSoakTest, ThousandsOfRunsWhileMediaFlows)
{
	const long cycles = environmentNumber("QX_SOAK_CYCLES", 3000);
	const auto seed = static_cast<std::mt19937::result_type>(
	    environmentNumber("QX_SOAK_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
	std::printf("soak: %ld cycles, QX_SOAK_SEED=%lu\n", cycles, static_cast<unsigned long>(seed));
	std::mt19937 random(seed);
	std::discrete_distribution<int> kinds({60, 15, 15, 5, 5});
	std::bernoulli_distribution fireIgnored(0.2);
	// A failed run is mostly started again as it is, sometimes stopped first.
	std::bernoulli_distribution stopAfterFailure(0.3);
	std::bernoulli_distribution newPublisher(0.02);
	std::uniform_int_distribution<std::size_t> anyHeldStep(0, 2);
	std::bernoulli_distribution heldStepSucceeds(0.5);

	Watchdog watchdog(std::chrono::seconds(60));
	makePublisher();
	std::string previousRoom;
	int32_t state = PublisherState_Init;
	for (long cycle = 0; cycle < cycles && !HasFatalFailure(); ++cycle) {
		const auto kind = static_cast<Cycle>(kinds(random));
		SCOPED_TRACE("cycle " + std::to_string(cycle) + " (" + nameOf(kind) + "), seed " +
			     std::to_string(seed));
		scriptDelays(random);
		const Step heldStep = std::array{Step::kLogin, Step::kCreateRoom, Step::kJoin}[anyHeldStep(random)];
		if (kind == Cycle::kStopInAStep) {
			Script hold;
			hold.outcome = Outcome::kHold;
			hold.times = 1;
			qxrtc_loopback::setScript(heldStep, hold);
		} else if (kind == Cycle::kJoinFails) {
			scriptFailure(Step::kJoin, random);
		} else if (kind == Cycle::kLoginFails) {
			scriptFailure(Step::kLogin, random);
		} else if (kind == Cycle::kRoomFails) {
			scriptFailure(Step::kCreateRoom, random);
		}

		watchdog.progress(cycle, nameOf(kind), "start", state);
		publisher->configureMedia(qxfaults::MediaRecords::kWidth, qxfaults::MediaRecords::kHeight, 30, 48000,
					  2);
		const std::size_t seen = listener.count();
		ASSERT_TRUE(publisher->start("1234", "token", "live" + std::to_string(cycle), "rtc://soak/?key"));
		if (fireIgnored(random)) {
			qxrtc_loopback::fire(qxrtc_loopback::Notification::kRemoteStreamAdded);
			qxrtc_loopback::fire(qxrtc_loopback::Notification::kRoomInvitation);
		}

		PublisherState rest = PublisherState_Leave_Room_Success;
		bool stopped = false;
		if (kind == Cycle::kStopInAStep) {
			watchdog.progress(cycle, nameOf(kind), "the held step", state);
			ASSERT_TRUE(qxrtc_loopback::waitUntilHeld(heldStep, qxfaults::kHangBound));
			publisher->stop();
			stopped = true;
			const Outcome outcome = heldStepSucceeds(random) ? Outcome::kSucceed : Outcome::kFail;
			Script answer;
			answer.outcome = outcome;
			ASSERT_TRUE(qxrtc_loopback::answerHeld(heldStep, answer));
			rest = restAfterStop(heldStep, outcome);
		} else {
			watchdog.progress(cycle, nameOf(kind), "the run's result", state);
			const std::optional<WaitingListener::Result> result = listener.waitForResult(seen);
			ASSERT_TRUE(result.has_value()) << "no result";
			EXPECT_EQ(result->code, expectedCode(kind));
			EXPECT_EQ(result->detail.empty(), result->code == 0) << result->detail;
			if (result->code == 0 || result->code == 3) {
				EXPECT_NE(result->conferenceId, previousRoom)
				    << "each run that joins creates a room of its own";
				previousRoom = result->conferenceId;
			}
			if (kind == Cycle::kPublish || stopAfterFailure(random)) {
				watchdog.progress(cycle, nameOf(kind), "the stop", state);
				publisher->stop();
				stopped = true;
			}
			// Stopped or not, a failed run is started again by the next cycle on this publisher.
			if (kind == Cycle::kLoginFails) {
				rest = PublisherState_Login_Failed;
			} else if (kind == Cycle::kRoomFails) {
				rest = PublisherState_Creat_Room_Failed;
			} else if (kind == Cycle::kJoinFails && !stopped) {
				rest = PublisherState_Join_Room_Failed;
			}
		}

		watchdog.progress(cycle, nameOf(kind), stopped ? "the stopped run's end" : "rest", state);
		settle();
		state = Peer::state(*publisher);
		ASSERT_EQ(state, rest);
		EXPECT_EQ(listener.count(), seen + (kind == Cycle::kStopInAStep ? 0 : 1))
		    << "one result per start the host did not stop, nothing after a stop";

		if (newPublisher(random)) {
			watchdog.progress(cycle, nameOf(kind), "a new publisher", state);
			makePublisher();
			state = PublisherState_Init;
		}
	}

	watchdog.progress(cycles, "end", "the publisher's destruction", state);
	destroyPublisher();
	ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
	qxfaults::expectCountedObjectsBalanced();
	const qxrtc_loopback::MediaStats media = qxrtc_loopback::totalMediaStats();
	EXPECT_GT(media.video.accepted, 0);
	EXPECT_GT(media.audio.accepted, 0);
	EXPECT_EQ(media.video.rejected, 0);
	EXPECT_EQ(media.audio.rejected, 0);
}
