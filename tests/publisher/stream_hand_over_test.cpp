// The hand-over of the local stream from the worker to the media threads: a push never
// reaches a released stream, never allocates, and every stream is released exactly once.

#include "publisher/stream_hand_over.h"

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

thread_local std::size_t allocationsOnThisThread = 0;

} // namespace

// Every allocation of this test program is counted on the thread that makes it.
__attribute__((noinline)) void *operator new(std::size_t size)
{
	++allocationsOnThisThread;
	if (void *memory = std::malloc(size ? size : 1)) {
		return memory;
	}
	throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *memory) noexcept
{
	std::free(memory);
}
__attribute__((noinline)) void operator delete(void *memory, std::size_t) noexcept
{
	std::free(memory);
}

namespace {

// What the streams of one test share: how many live, and how many were released while a
// push was still inside them.
struct Ledger {
	std::atomic<int> alive{0};
	std::atomic<int> releasedInUse{0};
	std::atomic<int64_t> pushes{0};
};

// A stream that deletes itself at its last release, so that a push into a released stream
// is a use after free that the sanitizers report.
class LedgerStream final : public qxrtc::ILocalStream {
public:
	explicit LedgerStream(Ledger &owner) : ledger(owner) { ledger.alive.fetch_add(1); }

	static qxrtc::CountedRef<qxrtc::ILocalStream> make(Ledger &ledger)
	{
		return qxrtc::CountedRef<qxrtc::ILocalStream>::adopt(new LedgerStream(ledger));
	}

	void addRef() override { references.fetch_add(1, std::memory_order_relaxed); }
	void release() override
	{
		if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
			if (inFlight.load(std::memory_order_acquire) != 0) {
				ledger.releasedInUse.fetch_add(1);
			}
			ledger.alive.fetch_sub(1);
			delete this;
		}
	}
	void enableTracks(bool, bool) override {}
	void setAudioFormat(bool, int32_t, int32_t) override {}
	void pushVideoFrame(const RtcVideoFrame *) override { count(); }
	void pushAudioFrame(const RtcAudioFrame *) override { count(); }

	std::atomic<int> inFlight{0};

private:
	~LedgerStream() = default;

	void count()
	{
		inFlight.fetch_add(1, std::memory_order_acq_rel);
		ledger.pushes.fetch_add(1, std::memory_order_relaxed);
		inFlight.fetch_sub(1, std::memory_order_acq_rel);
	}

	Ledger &ledger;
	std::atomic<int> references{1};
};

// A stream whose video push waits inside the call until the test lets it return.
class GateStream final : public qxrtc::ILocalStream {
public:
	void addRef() override { references.fetch_add(1); }
	void release() override
	{
		if (references.fetch_sub(1) == 1) {
			releasedWhileInside = inside.load();
			released.store(true);
		}
	}
	void enableTracks(bool, bool) override {}
	void setAudioFormat(bool, int32_t, int32_t) override {}
	void pushAudioFrame(const RtcAudioFrame *) override {}
	void pushVideoFrame(const RtcVideoFrame *) override
	{
		inside.store(true);
		while (!open.load()) {
			std::this_thread::yield();
		}
		inside.store(false);
	}

	std::atomic<int> references{1};
	std::atomic<bool> inside{false};
	std::atomic<bool> open{false};
	std::atomic<bool> released{false};
	bool releasedWhileInside = false;
};

const RtcVideoFrame videoFrame{};
const RtcAudioFrame audioFrame{};

TEST(StreamHandOverTest, PushesReachTheStreamHeldAndNothingWithoutOne)
{
	Ledger ledger;
	{
		StreamHandOver handOver;
		handOver.pushVideoFrame(&videoFrame);
		EXPECT_EQ(ledger.pushes.load(), 0);

		handOver.replace(LedgerStream::make(ledger));
		handOver.pushVideoFrame(&videoFrame);
		handOver.pushAudioFrame(&audioFrame);
		EXPECT_EQ(ledger.pushes.load(), 2);

		handOver.replace(LedgerStream::make(ledger));
		EXPECT_EQ(ledger.alive.load(), 1) << "the stream replaced is released at once when no push uses it";
		handOver.replace(nullptr);
		EXPECT_EQ(ledger.alive.load(), 0);
		handOver.pushAudioFrame(&audioFrame);
		EXPECT_EQ(ledger.pushes.load(), 2);

		handOver.replace(LedgerStream::make(ledger));
	}
	EXPECT_EQ(ledger.alive.load(), 0) << "destruction releases the stream held";
}

TEST(StreamHandOverTest, PushAllocatesNothing)
{
	Ledger ledger;
	StreamHandOver handOver;
	handOver.replace(LedgerStream::make(ledger));
	handOver.pushVideoFrame(&videoFrame); // claims this thread's slot once

	const std::size_t before = allocationsOnThisThread;
	for (int i = 0; i < 1000; ++i) {
		handOver.pushVideoFrame(&videoFrame);
		handOver.pushAudioFrame(&audioFrame);
	}
	EXPECT_EQ(allocationsOnThisThread, before);
}

TEST(StreamHandOverTest, ReplaceWaitsForThePushInsideTheOldStream)
{
	auto *gate = new GateStream;
	StreamHandOver handOver;
	handOver.replace(qxrtc::CountedRef<qxrtc::ILocalStream>::adopt(gate));

	std::thread pusher([&] { handOver.pushVideoFrame(&videoFrame); });
	while (!gate->inside.load()) {
		std::this_thread::yield();
	}
	std::thread worker([&] { handOver.replace(nullptr); });
	while (handOver.get() != nullptr) {
		std::this_thread::yield();
	}
	EXPECT_FALSE(gate->released.load()) << "released while a push was inside it";

	gate->open.store(true);
	pusher.join();
	worker.join();
	EXPECT_TRUE(gate->released.load());
	EXPECT_FALSE(gate->releasedWhileInside);
	delete gate;
}

TEST(StreamHandOverTest, TwoPushingThreadsWhileTheWorkerReplacesTheStream)
{
	Ledger ledger;
	{
		StreamHandOver handOver;
		std::atomic<bool> done{false};
		auto push = [&] {
			while (!done.load(std::memory_order_relaxed)) {
				handOver.pushVideoFrame(&videoFrame);
				handOver.pushAudioFrame(&audioFrame);
			}
		};
		std::thread video(push);
		std::thread audio(push);
		for (int round = 0; round < 3000; ++round) {
			handOver.replace(round % 7 == 6 ? nullptr : LedgerStream::make(ledger));
		}
		done.store(true);
		video.join();
		audio.join();
	}
	EXPECT_EQ(ledger.releasedInUse.load(), 0);
	EXPECT_EQ(ledger.alive.load(), 0);
}

TEST(StreamHandOverTest, ThreadsBeyondTheSlotsStillPushSafely)
{
	Ledger ledger;
	StreamHandOver handOver;
	handOver.replace(LedgerStream::make(ledger));

	// Every slot is claimed by a thread that stays alive, so the last threads push without one.
	const std::size_t extra = 3;
	const std::size_t threads = stream_hazards::kSlotCount + extra;
	std::barrier allPushedOnce(static_cast<std::ptrdiff_t>(threads + 1));
	std::atomic<bool> done{false};
	std::atomic<std::size_t> withoutSlot{0};
	std::vector<std::thread> pushers;
	for (std::size_t i = 0; i < threads; ++i) {
		pushers.emplace_back([&] {
			handOver.pushVideoFrame(&videoFrame);
			const bool holdsSlot = stream_hazards::currentSlot != nullptr;
			if (!holdsSlot) {
				withoutSlot.fetch_add(1);
			}
			allPushedOnce.arrive_and_wait();
			if (holdsSlot) {
				done.wait(false); // keeps the slot claimed, without taking a core
				return;
			}
			while (!done.load(std::memory_order_relaxed)) {
				handOver.pushAudioFrame(&audioFrame);
			}
		});
	}
	allPushedOnce.arrive_and_wait();
	EXPECT_GE(ledger.pushes.load(), static_cast<int64_t>(threads));
	EXPECT_GE(withoutSlot.load(), extra);
	for (int round = 0; round < 200; ++round) {
		handOver.replace(LedgerStream::make(ledger));
	}
	done.store(true);
	done.notify_all();
	for (std::thread &pusher : pushers) {
		pusher.join();
	}
	handOver.replace(nullptr);
	EXPECT_EQ(ledger.releasedInUse.load(), 0);
	EXPECT_EQ(ledger.alive.load(), 0);
}

TEST(StreamHandOverTest, SlotsOfEndedThreadsAreGivenBack)
{
	Ledger ledger;
	StreamHandOver handOver;
	handOver.replace(LedgerStream::make(ledger));
	// More threads, one after the other, than there are slots: each gives its slot back.
	for (std::size_t i = 0; i < 2 * stream_hazards::kSlotCount; ++i) {
		std::thread([&] {
			handOver.pushVideoFrame(&videoFrame);
			EXPECT_NE(stream_hazards::currentSlot, nullptr);
		}).join();
	}
	EXPECT_EQ(ledger.pushes.load(), static_cast<int64_t>(2 * stream_hazards::kSlotCount));
}

} // namespace
