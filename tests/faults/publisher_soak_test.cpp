// Thousands of publishing runs on one publisher after another while two threads push video
// and audio as fast as they can and the loopback answers after small random delays. Every
// run's result is checked, the counted objects balance at the end, and a watchdog turns a
// hang into a failure that names the cycle and what it was waiting for.
//
// QX_SOAK_CYCLES sets the number of cycles (fewer under the sanitizers); QX_SOAK_SEED
// repeats a run.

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
				const RtcVideoFrame record = records.video(n * 33'333'333);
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

enum class Cycle { kPublish, kStopAtOnce, kJoinFails, kLoginFails, kRoomFails };

const char *nameOf(Cycle cycle)
{
	switch (cycle) {
	case Cycle::kPublish:
		return "publish";
	case Cycle::kStopAtOnce:
		return "stop at once";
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

	// Every answer already given has been handled by the worker.
	void settle()
	{
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(qxfaults::kHangBound));
		Peer::barrier(*publisher);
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

	Watchdog watchdog(std::chrono::seconds(60));
	makePublisher();
	std::string previousRoom;
	int32_t state = PublisherState_Init;
	for (long cycle = 0; cycle < cycles && !HasFatalFailure(); ++cycle) {
		const auto kind = static_cast<Cycle>(kinds(random));
		SCOPED_TRACE("cycle " + std::to_string(cycle) + " (" + nameOf(kind) + "), seed " +
			     std::to_string(seed));
		scriptDelays(random);
		if (kind == Cycle::kJoinFails) {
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
		if (kind == Cycle::kStopAtOnce) {
			watchdog.progress(cycle, nameOf(kind), "an early stop", state);
			publisher->stop();
		}

		watchdog.progress(cycle, nameOf(kind), "the run's result", state);
		const std::optional<WaitingListener::Result> result = listener.waitForResult(seen);
		ASSERT_TRUE(result.has_value()) << "no result";
		EXPECT_EQ(result->code, expectedCode(kind));
		if (result->code == 0 || result->code == 3) {
			EXPECT_NE(result->conferenceId, previousRoom)
			    << "each run that joins creates a room of its own";
			previousRoom = result->conferenceId;
		}

		if (kind == Cycle::kLoginFails || kind == Cycle::kRoomFails) {
			// A publisher that failed to log in or to create its room accepts no further run.
			settle();
			state = Peer::state(*publisher);
			EXPECT_EQ(state, kind == Cycle::kLoginFails ? PublisherState_Login_Failed
								    : PublisherState_Creat_Room_Failed);
			watchdog.progress(cycle, nameOf(kind), "a new publisher", state);
			makePublisher();
			state = PublisherState_Init;
			continue;
		}

		state = Peer::state(*publisher);
		if (state != PublisherState_Leave_Room_Process && state != PublisherState_Leave_Room_Success) {
			watchdog.progress(cycle, nameOf(kind), "the stop", state);
			publisher->stop();
		}
		watchdog.progress(cycle, nameOf(kind), "the leave", state);
		settle();
		state = Peer::state(*publisher);
		ASSERT_EQ(state, PublisherState_Leave_Room_Success);
		EXPECT_EQ(listener.count(), seen + 1) << "one result per run";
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
