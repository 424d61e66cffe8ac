// Two publishers against the loopback client library, which they share, driven by the fuzzer's
// input: any interleaving of start (one publisher, or both at once from two threads), stop,
// configureMedia with any values, destruction, frame pushes, and the library's notifications
// in any order, repeated or missing, delivered from its own thread, with steps scripted to
// fail, to hang or to answer later, and waits for a hung step to time out (the step timeout
// is a few milliseconds here).
//
// A run begins with an initialize that names the publisher as the client's observer; its
// login follows at once, unless the client refused. What must hold whatever the input (a
// violation ends the run with a message):
// - the state is one of the twelve wherever it is read (each start, stop, result and settle);
// - a result comes at most once per run, never for a run the host stopped, and only with the
//   code that the state at that moment allows (0 joined, 1 login failed, 2 room creation
//   failed, 3 join failed) and a detail that fits the code (none for 0); the one exception is
//   a lost connection (4), which follows its run's 0;
// - a loss of the connection and its restoration are told alternately, loss first, only while
//   a run that reported 0 publishes in the room it reported and the host has not stopped it;
//   a loss not restored ends in that run's 4, in Join_Room_Failed, once the step timeout has
//   passed, unless a stop or the destruction comes first;
// - a publisher holds the client's turn no longer than its login and room creation, or, when
//   one of them timed out, than its late answer or one more step timeout;
// - a start that waited for the client's turn longer than the step timeout fails (1) without
//   having begun a run;
// - a start refused by a run in flight begins nothing, a stop begins nothing, and a start
//   after a failure or a stop begins a new run: at once, or once the leave, the stopped step
//   or the other publisher's turn on the client is over, unless a stop or the destruction
//   comes first;
// - once everything was answered or timed out, every run the host did not stop has had its
//   result;
// - nothing reaches a publisher's listener once its destruction returned, and no call reaches
//   the library once both are destroyed;
// - once everything is destroyed and answered, every counted object the library handed out
//   has been released exactly as often as it was referenced.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "publisher/client_turn.h"
#include "publisher/environment_settings.h"
#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using qxrtc_loopback::Notification;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Script;
using qxrtc_loopback::Step;
using Peer = QXRtcPublisherTestPeer;

// Short, so that an input can afford to let a step time out, and long enough that most
// steps are answered first.
constexpr int kStepTimeoutMs = 5;
// How often one input may wait for a timeout: the waits dominate the time an input takes.
constexpr int kTimeoutWaitsPerInput = 1;
// A guard against a publisher that never comes to rest, not a timing expectation.
constexpr std::chrono::seconds kRestBound{10};

[[noreturn]] void violated(const std::string &what)
{
	std::fprintf(stderr, "publisher_fuzzer: %s\n", what.c_str());
	std::fflush(stderr);
	std::abort();
}

// The runs one publisher began: each begins with an initialize naming the publisher as the
// client's observer, in whichever thread and whenever its turn came. `initializesBefore` is
// how many initializes the library saw before the publisher was made (a later publisher may
// have the address of one destroyed before).
struct Runs {
	std::size_t count = 0;
	bool lastRefused = false; // the client refused the last run's initialize
};

Runs runsOf(const QXRtcPublisher &publisher, std::size_t initializesBefore)
{
	const qxrtc::IRtcClientObserver *observer = &publisher;
	const std::vector<qxrtc_loopback::Call> initializes = qxrtc_loopback::callsOf(CallKind::kInitialize);
	Runs runs;
	for (std::size_t index = initializesBefore; index < initializes.size(); ++index) {
		const qxrtc_loopback::Call &call = initializes[index];
		if (call.clientConfig && call.clientConfig->observer == observer) {
			++runs.count;
			runs.lastRefused = call.result != 0;
		}
	}
	return runs;
}

std::size_t loginCalls()
{
	return qxrtc_loopback::callsOf(CallKind::kLogin).size();
}

// Whether the last run of a publisher made its login after its initialize: with turns on the
// client, no other publisher's initialize or login comes between the two.
bool lastRunLoggedIn(const QXRtcPublisher &publisher, std::size_t initializesBefore)
{
	const qxrtc::IRtcClientObserver *observer = &publisher;
	bool loggedIn = false;
	std::size_t initializes = 0;
	bool awaitingLogin = false;
	for (const qxrtc_loopback::Call &call : qxrtc_loopback::calls()) {
		if (call.kind == CallKind::kInitialize) {
			awaitingLogin = initializes++ >= initializesBefore && call.clientConfig &&
					call.clientConfig->observer == observer;
			if (awaitingLogin) {
				loggedIn = false;
			}
		} else if (call.kind == CallKind::kLogin && awaitingLogin) {
			loggedIn = true;
			awaitingLogin = false;
		}
	}
	return loggedIn;
}

// The calls only a publisher makes; none may come once it is destroyed.
std::size_t publisherCalls()
{
	std::size_t count = 0;
	for (const qxrtc_loopback::Call &call : qxrtc_loopback::calls()) {
		if (call.kind != CallKind::kCreateClient && call.kind != CallKind::kRoomId &&
		    call.kind != CallKind::kRoomSetObserver) {
			++count;
		}
	}
	return count;
}

bool codeAllowedIn(int32_t code, int32_t state)
{
	switch (state) {
	case PublisherState_Join_Room_Success:
		return code == 0;
	case PublisherState_Login_Failed:
		return code == 1;
	case PublisherState_Creat_Room_Failed:
		return code == 2;
	case PublisherState_Join_Room_Failed:
		return code == 3 || code == 4;
	default:
		return false;
	}
}

bool startsWith(const std::string &text, const char *prefix)
{
	return text.rfind(prefix, 0) == 0;
}

// How a start that waited too long for the client's turn fails, around " within <N> ms".
constexpr const char *kNoTurn = "no turn at the shared client";
constexpr const char *kNoTurnWhy = ": another output's login or room creation held it";

// Whether `detail` says why a run failed with `code` (and is empty for a run that publishes).
bool detailFits(int32_t code, const std::string &detail)
{
	const std::string within = " within " + std::to_string(kStepTimeoutMs) + " ms";
	switch (code) {
	case 0:
		return detail.empty();
	case 1:
		return detail == "the service refused the login" || detail == "no answer to the login" + within ||
		       startsWith(detail, "the client library refused its configuration (") ||
		       detail == kNoTurn + within + kNoTurnWhy;
	case 2:
		return startsWith(detail, "the service refused the room (code ") ||
		       detail == "the service reported a room and handed over none" ||
		       detail == "no answer to the room creation" + within;
	case 3:
		return detail == "the room refused the join" || detail == "the client library gave no local stream" ||
		       detail == "no answer to the join" + within;
	case 4:
		return detail == "the connection was lost and not restored" + within;
	default:
		return false;
	}
}

// The publisher's state, read on its worker, which must be one of the twelve.
int32_t stateOf(QXRtcPublisher &publisher)
{
	const int32_t state = Peer::state(publisher);
	if (state < PublisherState_Init || state > PublisherState_Leave_Room_Success) {
		violated("state " + std::to_string(state) + " is none of the twelve");
	}
	return state;
}

bool atRest(int32_t state)
{
	return state == PublisherState_Init || state == PublisherState_Login_Failed ||
	       state == PublisherState_Creat_Room_Failed || state == PublisherState_Leave_Room_Success;
}

// The states in which a step waits for the library's answer.
bool inAStep(int32_t state)
{
	return state == PublisherState_Login_Process || state == PublisherState_Creat_Room_Process ||
	       state == PublisherState_Join_Room_Process;
}

using Publishers = std::array<const QXRtcPublisher *, 2>;

// Whether one of `publishers` holds the client's turn: with none holding it, nobody waits.
bool turnTaken(const Publishers &publishers)
{
	for (const QXRtcPublisher *publisher : publishers) {
		if (publisher && client_turn::holds(publisher)) {
			return true;
		}
	}
	return false;
}

// One publisher of the session and what the driver knows of its runs. The model is read and
// written on the publisher's worker only: by the listener, which is called there, and by the
// driver's start and stop, which it makes there through the test peer (a call on the worker
// runs at once), so that each start or stop and what it did to the library are one step.
class Slot final : public QxrtcPublisherListener {
public:
	virtual ~Slot() = default;

	bool alive() const { return publisher != nullptr; }
	QXRtcPublisher &get() { return *publisher; }
	const QXRtcPublisher *address() const { return publisher.get(); }

	void create()
	{
		initializesBefore = qxrtc_loopback::callsOf(CallKind::kInitialize).size();
		publisher = std::make_unique<QXRtcPublisher>(this);
		watched = publisher.get();
	}

	void destroy()
	{
		if (!publisher) {
			return;
		}
		publisher.reset();
		watched = nullptr;
		mediaValid = false;
		starts = 0;
		results = 0;
		lastReportedRun = 0;
		stoppedThrough = 0;
		stoppedInStepAt.reset();
		refusedAtStart = 0;
		owedAfter.reset();
		publishedRoom.clear();
		lossOpen = false;
	}

	void configureMedia(int32_t width, int32_t height, int32_t fps, int32_t sampleRate, int32_t channels)
	{
		publisher->configureMedia(width, height, fps, sampleRate, channels);
		mediaValid = width != 0 && height != 0 && fps != 0 && sampleRate != 0 && channels != 0;
	}

	void start(const std::string &pin, const std::string &token, const std::string &live,
		   const std::string &address, const Publishers &publishers)
	{
		QXRtcPublisher &driven = *publisher;
		Peer::onWorker(driven, [&] {
			const int32_t before = stateOf(driven);
			const Runs was = runsOf(driven, initializesBefore);
			const std::size_t loginsBefore = loginCalls();
			const bool accepted = driven.start(pin, token, live, address);
			const Runs now = runsOf(driven, initializesBefore);
			// Taken as this run's login: no other publisher logs in while this one holds the
			// turn, and one that did just before could only hide a missing login.
			const bool loggedIn = loginCalls() > loginsBefore;
			++starts;
			// A start that went into the line found the turn taken, though the holder may
			// have passed it on (to this one) before the look below.
			judgeStart(before, accepted, was, now, loggedIn,
				   Peer::waitsForTurn(driven) || turnTaken(publishers));
		});
	}

	void stop()
	{
		QXRtcPublisher &driven = *publisher;
		Peer::onWorker(driven, [&] {
			const int32_t before = stateOf(driven);
			const std::size_t runsBefore = runsOf(driven, initializesBefore).count;
			driven.stop();
			const std::size_t runs = runsOf(driven, initializesBefore).count;
			if (runs != runsBefore) {
				violated("a stop in state " + std::to_string(before) + " began a run");
			}
			const int32_t after = stateOf(driven);
			if (after != PublisherState_Login_Process && after != PublisherState_Creat_Room_Process &&
			    !Peer::awaitsLateAnswer(driven) && client_turn::holds(&driven)) {
				violated("the client's turn is still held after a stop in state " +
					 std::to_string(after));
			}
			stoppedThrough = runs;
			if (inAStep(before)) {
				stoppedInStepAt = runs;
			}
			owedAfter.reset();
			lossOpen = false;
		});
	}

	// What the publisher still has to come, if anything: a step or a leave waiting for its
	// answer or timeout, or a start waiting to begin its run.
	std::string pending()
	{
		std::string what;
		QXRtcPublisher &driven = *publisher;
		Peer::onWorker(driven, [&] {
			const Runs now = runsOf(driven, initializesBefore);
			if (owedAfter && now.count > *owedAfter) {
				if (!now.lastRefused && !lastRunLoggedIn(driven, initializesBefore)) {
					violated("a run that began when its turn came made no login");
				}
				if (now.lastRefused && lastReportedRun != now.count) {
					violated(
					    "a run whose initialize was refused when its turn came reported nothing");
				}
				owedAfter.reset();
			}
			const int32_t state = stateOf(driven);
			if (owedAfter) {
				what = "a start waits in state " + std::to_string(state);
			} else if (lossOpen) {
				what = "a loss of the connection waits in state " + std::to_string(state);
			} else if (inAStep(state) || state == PublisherState_Leave_Room_Process) {
				what = "state " + std::to_string(state);
			}
		});
		return what;
	}

	// Once nothing more is to come: the last run, unless stopped or refused by the client as
	// it began, has had its result.
	void checkLastRunAnswered()
	{
		QXRtcPublisher &driven = *publisher;
		Peer::onWorker(driven, [&] {
			const std::size_t runs = runsOf(driven, initializesBefore).count;
			if (runs > stoppedThrough && runs != refusedAtStart && lastReportedRun != runs) {
				violated("run " + std::to_string(runs) + " ended in state " +
					 std::to_string(stateOf(driven)) + " without a result");
			}
		});
	}

	void onRoomCreated(const std::string &) override { alivePublisher("onRoomCreated"); }
	void onPublishResult(int32_t code, const std::string &conferenceId, const std::string &detail) override
	{
		QXRtcPublisher &reporting = alivePublisher("onPublishResult");
		const int32_t state = stateOf(reporting);
		if (!codeAllowedIn(code, state)) {
			violated("result " + std::to_string(code) + " reported in state " + std::to_string(state));
		}
		if (!detailFits(code, detail)) {
			violated("result " + std::to_string(code) + " with the detail \"" + detail + "\"");
		}
		// The turn ends when the room creation was answered, or with the failed login, or is
		// kept for the late answer of one that timed out.
		if (client_turn::holds(&reporting) && !Peer::awaitsLateAnswer(reporting)) {
			violated("the client's turn is still held by a run that reports (code " + std::to_string(code) +
				 ")");
		}
		if (startsWith(detail, kNoTurn)) {
			// The waiting start's run never began: it said nothing to the client.
			if (!owedAfter) {
				violated("a wait for the client's turn failed, and no start waited");
			}
			owedAfter.reset();
			if (++results > starts) {
				violated("more results than starts");
			}
			return;
		}
		const std::size_t run = runsOf(reporting, initializesBefore).count;
		if (code == 4) {
			judgeConnectionLost(run, conferenceId);
			return;
		}
		if (lossOpen) {
			violated("result " + std::to_string(code) + " while a loss of the connection waits");
		}
		if (run == 0 || run <= lastReportedRun) {
			violated("a second result in one run (code " + std::to_string(code) + ")");
		}
		if (run <= stoppedThrough) {
			violated("a result (code " + std::to_string(code) + ") for a run the host stopped");
		}
		if (run == refusedAtStart) {
			violated("a result for a start whose initialize was refused");
		}
		lastReportedRun = run;
		publishedRoom = code == 0 ? conferenceId : std::string();
		if (++results > starts) {
			violated("more results than starts");
		}
	}
	void onConnectionInterrupted(const std::string &conferenceId) override
	{
		QXRtcPublisher &telling = alivePublisher("onConnectionInterrupted");
		judgeConnection("a loss", telling, conferenceId);
		if (lossOpen) {
			violated("a second loss of the connection before its restoration");
		}
		lossOpen = true;
	}
	void onConnectionRestored(const std::string &conferenceId) override
	{
		QXRtcPublisher &telling = alivePublisher("onConnectionRestored");
		judgeConnection("a restoration", telling, conferenceId);
		if (!lossOpen) {
			violated("a restoration of the connection without its loss");
		}
		lossOpen = false;
	}
	void onReservedA() override { alivePublisher("onReservedA"); }
	void onReservedB() override { alivePublisher("onReservedB"); }
	void onLog(const std::string &) override { alivePublisher("onLog"); }

private:
	// A loss or restoration comes only while the run that reported 0 publishes, unstopped.
	void judgeConnection(const char *what, QXRtcPublisher &telling, const std::string &conferenceId)
	{
		const int32_t state = stateOf(telling);
		const std::size_t run = runsOf(telling, initializesBefore).count;
		if (state != PublisherState_Join_Room_Success) {
			violated(std::string(what) + " of the connection told in state " + std::to_string(state));
		}
		if (publishedRoom.empty() || run != lastReportedRun) {
			violated(std::string(what) + " of the connection told for a run that does not publish");
		}
		if (run <= stoppedThrough) {
			violated(std::string(what) + " of the connection told for a run the host stopped");
		}
		if (conferenceId != publishedRoom) {
			violated(std::string(what) + " of the connection told for the room \"" + conferenceId +
				 "\", not the run's \"" + publishedRoom + "\"");
		}
	}

	void judgeConnectionLost(std::size_t run, const std::string &conferenceId)
	{
		if (!lossOpen) {
			violated("a lost connection reported without a loss told");
		}
		if (run != lastReportedRun || run <= stoppedThrough || conferenceId != publishedRoom) {
			violated("a lost connection reported for another run or room than the one that published");
		}
		lossOpen = false;
		publishedRoom.clear();
	}

	void judgeStart(int32_t before, bool accepted, const Runs &was, const Runs &now, bool loggedIn,
			bool turnIsTaken)
	{
		const std::string where = " in state " + std::to_string(before);
		if (now.count > was.count + 1) {
			violated("one start began two runs");
		}
		const bool began = now.count > was.count;
		if (!mediaValid) {
			if (accepted || began) {
				violated("a start with a media parameter of 0 was taken" + where);
			}
			return;
		}
		if (began) {
			if (!atRest(before)) {
				violated("a start began a run at once" + where);
			}
			if (accepted == now.lastRefused) {
				violated(accepted ? "a start gave true though the client refused it"
						  : "a start gave false though its run began");
			}
			if (accepted && !loggedIn) {
				violated("a run began without its login");
			}
			if (!accepted) {
				refusedAtStart = now.count;
			}
			owedAfter.reset();
			return;
		}
		if (!accepted) {
			violated("a start gave false without trying a run" + where);
		}
		if (atRest(before)) {
			if (!turnIsTaken) {
				violated("a start began no run though nobody held the client's turn" + where);
			}
			owe(was.count);
		} else if (before == PublisherState_Join_Room_Failed || before == PublisherState_Leave_Room_Process) {
			owe(was.count);
		} else if (inAStep(before) && stoppedInStepAt == was.count) {
			owe(was.count);
		}
		// Otherwise a run in flight that the host did not stop refuses the start.
	}

	// A start that waits owes a run after `runs`; an earlier debt for fewer runs has been paid
	// by the runs begun since, whether or not the driver looked in between.
	void owe(std::size_t runs)
	{
		if (!owedAfter || *owedAfter < runs) {
			owedAfter = runs;
		}
	}

	QXRtcPublisher &alivePublisher(const char *what) const
	{
		QXRtcPublisher *current = watched.load();
		if (current == nullptr) {
			violated(std::string(what) + " after the publisher was destroyed");
		}
		return *current;
	}

	std::unique_ptr<QXRtcPublisher> publisher;
	// The publisher the listener may hear from; null once its destruction returned.
	std::atomic<QXRtcPublisher *> watched{nullptr};
	// The initializes the library saw before the publisher was made.
	std::size_t initializesBefore = 0;
	bool mediaValid = false;
	std::size_t starts = 0;
	std::size_t results = 0;
	std::size_t lastReportedRun = 0;
	// The runs begun when the host last stopped: none of them may report.
	std::size_t stoppedThrough = 0;
	// The runs begun when the host stopped while a step waited: a start waits for that run.
	std::optional<std::size_t> stoppedInStepAt;
	// The run whose initialize refused the start itself (0: none); it reports nothing.
	std::size_t refusedAtStart = 0;
	// A start waits: a run must begin after this many, unless a stop or destruction comes first.
	std::optional<std::size_t> owedAfter;
	// The room of the last run that reported 0, while it may lose its connection.
	std::string publishedRoom;
	// A loss of the connection was told and neither its restoration nor the failure yet.
	bool lossOpen = false;
};

class Session {
public:
	explicit Session(FuzzedDataProvider &input) : input(input) {}

	void run()
	{
		while (input.remaining_bytes() > 0) {
			step();
		}
		comeToRest();
		for (Slot &slot : slots) {
			slot.destroy();
		}
		finish();
	}

private:
	enum Op {
		kConfigureMedia,
		kStart,
		kStop,
		kCreateOrDestroy,
		kFire,
		kScript,
		kAnswerHeld,
		kSettle,
		kPushVideo,
		kPushAudio,
		kStartBoth,
		kAwaitTimeout,
		kHangStep,
		kConnection,
		kOpCount
	};

	struct StartArgs {
		std::string pin, token, live, address;
	};

	void step()
	{
		const auto op = input.ConsumeIntegralInRange<int>(0, kOpCount - 1);
		switch (op) {
		case kFire:
			fire();
			return;
		case kScript:
			qxrtc_loopback::setScript(anyStep(), anyScript());
			return;
		case kAnswerHeld:
			qxrtc_loopback::answerHeld(anyStep(), anyScript());
			return;
		case kStartBoth:
			startBoth();
			return;
		case kAwaitTimeout:
			awaitTimeout();
			return;
		case kHangStep:
			hangStep();
			return;
		case kConnection:
			connection();
			return;
		default:
			break;
		}
		// Mostly the first publisher, so that long runs of one are common.
		Slot &slot = slots[input.ConsumeIntegralInRange<int>(0, 3) == 3 ? 1 : 0];
		if (op == kCreateOrDestroy) {
			slot.alive() ? slot.destroy() : slot.create();
			return;
		}
		if (!slot.alive()) {
			slot.create();
		}
		switch (op) {
		case kConfigureMedia:
			slot.configureMedia(anyMediaValue(), anyMediaValue(), anyMediaValue(), anyMediaValue(),
					    anyMediaValue());
			break;
		case kStart: {
			const StartArgs args = anyStartArgs();
			slot.start(args.pin, args.token, args.live, args.address, publishers());
			break;
		}
		case kStop:
			slot.stop();
			break;
		case kSettle:
			qxrtc_loopback::waitUntilIdle();
			stateOf(slot.get());
			break;
		case kPushVideo:
			pushVideo(slot.get());
			break;
		case kPushAudio:
			pushAudio(slot.get());
			break;
		default:
			break;
		}
	}

	Publishers publishers() const { return {slots[0].address(), slots[1].address()}; }

	// Both publishers start at the same moment, from two threads.
	void startBoth()
	{
		const StartArgs first = anyStartArgs();
		const StartArgs second = anyStartArgs();
		for (Slot &slot : slots) {
			if (!slot.alive()) {
				slot.create();
			}
		}
		const Publishers both = publishers();
		std::thread other([&] { slots[1].start(second.pin, second.token, second.live, second.address, both); });
		slots[0].start(first.pin, first.token, first.live, first.address, both);
		other.join();
	}

	void awaitTimeout()
	{
		if (timeoutWaits == kTimeoutWaitsPerInput) {
			return;
		}
		++timeoutWaits;
		std::this_thread::sleep_for(std::chrono::milliseconds(kStepTimeoutMs + 1));
		qxrtc_loopback::waitUntilIdle();
	}

	// The next call of a waiting step goes unanswered, or is held for a later answer: the
	// general scripts reach these only now and then.
	void hangStep()
	{
		static constexpr std::array<Step, 4> waiting = {Step::kLogin, Step::kCreateRoom, Step::kJoin,
								Step::kLeave};
		Script script;
		script.outcome = input.ConsumeBool() ? Outcome::kNeverAnswer : Outcome::kHold;
		script.times = 1;
		qxrtc_loopback::setScript(waiting[input.ConsumeIntegralInRange<std::size_t>(0, waiting.size() - 1)],
					  script);
	}

	// With every step scripted to succeed again: answers whatever is held until each
	// publisher has nothing more to come, then checks that every run it owed has ended.
	void comeToRest()
	{
		for (int s = 0; s < qxrtc_loopback::kStepCount; ++s) {
			qxrtc_loopback::setScript(static_cast<Step>(s), Script{});
		}
		const auto bound = std::chrono::steady_clock::now() + kRestBound;
		for (;;) {
			answerEverythingHeld();
			if (!qxrtc_loopback::waitUntilIdle()) {
				violated("the library never went quiet");
			}
			std::string pending;
			for (Slot &slot : slots) {
				const std::string what = slot.alive() ? slot.pending() : std::string();
				pending = what.empty() ? pending : what;
			}
			if (pending.empty()) {
				break;
			}
			if (std::chrono::steady_clock::now() > bound) {
				violated("a publisher never came to rest: " + pending);
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		for (Slot &slot : slots) {
			if (slot.alive()) {
				slot.checkLastRunAnswered();
			}
		}
	}

	static void answerEverythingHeld()
	{
		for (int s = 0; s < qxrtc_loopback::kStepCount; ++s) {
			while (qxrtc_loopback::answerHeld(static_cast<Step>(s), Script{})) {
			}
		}
	}

	// With both publishers destroyed: answers everything held, lets the library go quiet, and
	// checks that no publisher called the library since and that everything balances.
	static void finish()
	{
		const std::size_t callsAfterDestruction = publisherCalls();
		answerEverythingHeld();
		if (!qxrtc_loopback::waitUntilIdle()) {
			violated("the library never went quiet");
		}
		if (publisherCalls() != callsAfterDestruction) {
			violated("a call into the library after the publishers were destroyed");
		}
		if (const std::string imbalance = qxrtc_loopback::countedImbalance(); !imbalance.empty()) {
			violated("counted objects out of balance: " + imbalance);
		}
	}

	StartArgs anyStartArgs()
	{
		StartArgs args;
		args.pin = input.ConsumeRandomLengthString(24);
		args.token = input.ConsumeRandomLengthString(24);
		args.live = input.ConsumeRandomLengthString(24);
		args.address = input.ConsumeRandomLengthString(48);
		return args;
	}

	Step anyStep()
	{
		return static_cast<Step>(input.ConsumeIntegralInRange<int>(0, qxrtc_loopback::kStepCount - 1));
	}

	Script anyScript()
	{
		Script script;
		script.outcome = static_cast<Outcome>(input.ConsumeIntegralInRange<int>(0, 4));
		script.code = input.ConsumeBool() ? 0 : input.ConsumeIntegral<int32_t>();
		script.message = input.ConsumeRandomLengthString(16);
		script.times = input.ConsumeIntegralInRange<int>(0, 3);
		return script;
	}

	void fire()
	{
		const auto notification = static_cast<Notification>(
		    input.ConsumeIntegralInRange<int>(0, static_cast<int>(Notification::kConnectionRestored)));
		qxrtc_loopback::FireArgs args;
		args.code = input.ConsumeIntegral<int32_t>();
		args.message = input.ConsumeRandomLengthString(16);
		args.withoutRoom = input.ConsumeBool();
		// The room created last, or one made earlier in this input, or one that never was.
		const auto which = input.ConsumeIntegralInRange<int>(0, 2);
		if (which == 1) {
			const std::vector<std::string> rooms = qxrtc_loopback::roomIds();
			if (!rooms.empty()) {
				args.roomId = rooms[input.ConsumeIntegralInRange<std::size_t>(0, rooms.size() - 1)];
			}
		} else if (which == 2) {
			args.roomId = "no-such-room";
		}
		qxrtc_loopback::fire(notification, args);
	}

	// The room created last loses its connection or has it restored: the general notifications
	// reach a publishing room with these only now and then.
	void connection()
	{
		qxrtc_loopback::fire(input.ConsumeBool() ? Notification::kConnectionInterrupted
							 : Notification::kConnectionRestored);
	}

	int32_t anyMediaValue()
	{
		static constexpr std::array<int32_t, 8> usual = {0, 1, 2, 30, 640, 48000, -1, INT32_MIN};
		return input.ConsumeBool() ? usual[input.ConsumeIntegralInRange<std::size_t>(0, usual.size() - 1)]
					   : input.ConsumeIntegral<int32_t>();
	}

	void pushVideo(QXRtcPublisher &publisher)
	{
		if (input.ConsumeBool()) {
			publisher.pushVideoFrame(nullptr);
			return;
		}
		RtcVideoFrame record{};
		record.format = input.ConsumeBool() ? qxrtc::kVideoFormatI420 : input.ConsumeIntegral<int32_t>();
		record.width = 16;
		record.height = 16;
		record.strideY = 16;
		record.strideU = 8;
		record.strideV = 8;
		record.dataY = plane.data();
		record.dataU = plane.data();
		record.dataV = input.ConsumeBool() ? plane.data() : nullptr;
		record.timestamp = input.ConsumeIntegral<uint64_t>();
		publisher.pushVideoFrame(&record);
	}

	void pushAudio(QXRtcPublisher &publisher)
	{
		if (input.ConsumeBool()) {
			publisher.pushAudioFrame(nullptr);
			return;
		}
		RtcAudioFrame record{};
		record.samplesPerChannel = input.ConsumeBool() ? 1024 : input.ConsumeIntegralInRange<int32_t>(0, 1024);
		record.bytesPerSample = 2;
		record.channels = 2;
		record.sampleRate = 48000;
		record.data = input.ConsumeBool() ? samples.data() : nullptr;
		record.timestamp = input.ConsumeIntegral<uint64_t>();
		publisher.pushAudioFrame(&record);
	}

	FuzzedDataProvider &input;
	std::array<Slot, 2> slots;
	int timeoutWaits = 0;
	std::vector<uint8_t> plane = std::vector<uint8_t>(16 * 16, 0x80);
	std::vector<uint8_t> samples = std::vector<uint8_t>(1024 * 2 * 2, 0);
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// Read by every publisher at construction and at each start; set before any exists.
	setenv(qx_step_timeout::kVariable, std::to_string(kStepTimeoutMs).c_str(), 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
	qxrtc_loopback::reset();
	FuzzedDataProvider input(data, size);
	Session session(input);
	session.run();
	return 0;
}
