// Two publishers against the loopback client library, which they share, driven by the fuzzer's
// input: any interleaving of start, stop, configureMedia with any values, destruction, frame
// pushes, and the library's notifications in any order, repeated or missing, delivered from
// its own thread, with steps scripted to fail, to hang or to answer later.
//
// What must hold whatever the input (a violation ends the run with a message):
// - the state is always one of the twelve;
// - the listener hears at most one result per publishing run, and only the code that the
//   state at that moment allows (0 joined, 1 login failed, 2 room creation failed, 3 join
//   failed);
// - nothing reaches a publisher's listener after its destruction, and no call reaches the
//   library once both are destroyed;
// - once everything is destroyed and answered, every counted object the library handed out
//   has been released exactly as often as it was referenced.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "publisher_test_support.h"

namespace {

using qxrtc_loopback::CallKind;
using qxrtc_loopback::Notification;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Script;
using qxrtc_loopback::Step;
using Peer = QXRtcPublisherTestPeer;

[[noreturn]] void violated(const std::string &what)
{
	std::fprintf(stderr, "publisher_fuzzer: %s\n", what.c_str());
	std::fflush(stderr);
	std::abort();
}

// The logins made by `publisher`: a login is made by the start that initialised the client
// just before it (the driver calls from one thread), which named the publisher as observer.
std::size_t loginCallsOf(const QXRtcPublisher *publisher)
{
	const qxrtc::IRtcClientObserver *observer = publisher;
	const qxrtc::IRtcClientObserver *lastNamed = nullptr;
	std::size_t count = 0;
	for (const qxrtc_loopback::Call &call : qxrtc_loopback::calls()) {
		if (call.kind == CallKind::kInitialize && call.clientConfig) {
			lastNamed = call.clientConfig->observer;
		} else if (call.kind == CallKind::kLogin && lastNamed == observer) {
			++count;
		}
	}
	return count;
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

int32_t codeAllowedIn(int32_t state)
{
	switch (state) {
	case PublisherState_Join_Room_Success:
		return 0;
	case PublisherState_Login_Failed:
		return 1;
	case PublisherState_Creat_Room_Failed:
		return 2;
	case PublisherState_Join_Room_Failed:
		return 3;
	default:
		return -1;
	}
}

// Checks every result against the publisher's state, which it reads on the worker (the
// listener is called there, so the read runs inline).
class CheckingListener final : public QxrtcPublisherListener {
public:
	virtual ~CheckingListener() = default;

	void watch(QXRtcPublisher *watched)
	{
		publisher = watched;
		loginsAtLastResult = watched ? loginCallsOf(watched) : 0;
	}

	void onRoomCreated(const std::string &) override { checkAlive("onRoomCreated"); }
	void onPublishResult(int32_t code, const std::string &, const std::string &detail) override
	{
		checkAlive("onPublishResult");
		const int32_t state = Peer::state(*publisher);
		if (code != codeAllowedIn(state)) {
			violated("result " + std::to_string(code) + " reported in state " + std::to_string(state));
		}
		if (!detail.empty()) {
			violated("a result with a detail");
		}
		const std::size_t logins = loginCallsOf(publisher);
		if (logins <= loginsAtLastResult) {
			violated("a second result in one run (code " + std::to_string(code) + ")");
		}
		loginsAtLastResult = logins;
	}
	void onReservedA() override { checkAlive("onReservedA"); }
	void onReservedB() override { checkAlive("onReservedB"); }
	void onLog(const std::string &) override { checkAlive("onLog"); }

private:
	void checkAlive(const char *what) const
	{
		if (publisher == nullptr) {
			violated(std::string(what) + " after the publisher was destroyed");
		}
	}

	QXRtcPublisher *publisher = nullptr;
	std::size_t loginsAtLastResult = 0;
};

class Session {
public:
	explicit Session(FuzzedDataProvider &input) : input(input) {}

	void run()
	{
		while (input.remaining_bytes() > 0) {
			step();
			for (Slot &slot : slots) {
				checkState(slot);
			}
		}
		for (Slot &slot : slots) {
			destroy(slot);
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
		kOpCount
	};

	struct Slot {
		CheckingListener listener;
		std::unique_ptr<QXRtcPublisher> publisher;
	};

	void step()
	{
		const auto op = input.ConsumeIntegralInRange<int>(0, kOpCount - 1);
		if (op == kFire) {
			fire();
			return;
		}
		if (op == kScript) {
			qxrtc_loopback::setScript(anyStep(), anyScript());
			return;
		}
		if (op == kAnswerHeld) {
			qxrtc_loopback::answerHeld(anyStep(), anyScript());
			return;
		}
		// Mostly the first publisher, so that long runs of one are common.
		Slot &slot = slots[input.ConsumeIntegralInRange<int>(0, 3) == 3 ? 1 : 0];
		if (op == kCreateOrDestroy) {
			slot.publisher ? destroy(slot) : create(slot);
			return;
		}
		if (!slot.publisher) {
			create(slot);
		}
		QXRtcPublisher &publisher = *slot.publisher;
		switch (op) {
		case kConfigureMedia:
			publisher.configureMedia(anyMediaValue(), anyMediaValue(), anyMediaValue(), anyMediaValue(),
						 anyMediaValue());
			break;
		case kStart: {
			const std::string pin = input.ConsumeRandomLengthString(24);
			const std::string token = input.ConsumeRandomLengthString(24);
			const std::string live = input.ConsumeRandomLengthString(24);
			const std::string address = input.ConsumeRandomLengthString(48);
			publisher.start(pin, token, live, address);
			break;
		}
		case kStop:
			publisher.stop();
			break;
		case kSettle:
			qxrtc_loopback::waitUntilIdle();
			Peer::barrier(publisher);
			break;
		case kPushVideo:
			pushVideo(publisher);
			break;
		case kPushAudio:
			pushAudio(publisher);
			break;
		default:
			break;
		}
	}

	static void create(Slot &slot)
	{
		slot.publisher = std::make_unique<QXRtcPublisher>(&slot.listener);
		slot.listener.watch(slot.publisher.get());
	}

	static void destroy(Slot &slot)
	{
		if (!slot.publisher) {
			return;
		}
		slot.publisher.reset();
		slot.listener.watch(nullptr);
	}

	// With both publishers destroyed: answers everything held, lets the library go quiet, and
	// checks that no publisher called the library since and that everything balances.
	static void finish()
	{
		const std::size_t callsAfterDestruction = publisherCalls();
		for (int s = 0; s < qxrtc_loopback::kStepCount; ++s) {
			while (qxrtc_loopback::answerHeld(static_cast<Step>(s), Script{})) {
			}
		}
		if (!qxrtc_loopback::waitUntilIdle()) {
			violated("the library never went quiet");
		}
		if (publisherCalls() != callsAfterDestruction) {
			violated("a call into the library after the publishers were destroyed");
		}
		const qxrtc_loopback::CountedStats stats = qxrtc_loopback::countedStats();
		if (stats.live != 0 || stats.releasesPastZero != 0 || stats.addRefsOnDead != 0) {
			violated("counted objects out of balance: live " + std::to_string(stats.live) + ", past zero " +
				 std::to_string(stats.releasesPastZero) + ", revived " +
				 std::to_string(stats.addRefsOnDead));
		}
	}

	static void checkState(Slot &slot)
	{
		if (!slot.publisher) {
			return;
		}
		const int32_t state = Peer::state(*slot.publisher);
		if (state < PublisherState_Init || state > PublisherState_Leave_Room_Success) {
			violated("state " + std::to_string(state) + " is none of the twelve");
		}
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
	std::vector<uint8_t> plane = std::vector<uint8_t>(16 * 16, 0x80);
	std::vector<uint8_t> samples = std::vector<uint8_t>(1024 * 2 * 2, 0);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
	qxrtc_loopback::reset();
	FuzzedDataProvider input(data, size);
	Session session(input);
	session.run();
	return 0;
}
