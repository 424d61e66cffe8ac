// The frame pool between the pushing threads and an encoder: bounded, never waiting, the
// oldest queued frame dropped for a new one, memory reused.

#include <gtest/gtest.h>

#include <thread>

#include "frame_pool.h"

namespace qxtest {
namespace {

using qxrtc_janus::FramePool;

// Queues a frame of `bytes` stamped `pts`; false when it was refused.
bool offer(FramePool &pool, uint64_t pts, size_t bytes = 100)
{
	// A null slot means the pool refused the frame; otherwise the slot is filled in before queue()
	// hands it on, since a consumer may take it from then on.
	FramePool::Slot *slot = pool.acquire(bytes);
	if (!slot) {
		return false;
	}
	slot->shape.pts = pts;
	pool.queue(slot);
	return true;
}

TEST(JanusFramePool, WhenTheConsumerFallsBehindTheOldestQueuedFramesAreDropped)
{
	auto pool = std::make_shared<FramePool>(3);
	// With three slots, frames 4 and 5 can only get in by displacing 1 and 2, so 3, 4 and 5
	// remain. The queued count still reaches 5: it counts accepted frames, not those waiting.
	for (uint64_t pts = 1; pts <= 5; ++pts) {
		EXPECT_TRUE(offer(*pool, pts));
	}
	EXPECT_EQ(pool->stats().dropped, 2);
	EXPECT_EQ(pool->stats().queued, 5);
	for (uint64_t expected = 3; expected <= 5; ++expected) {
		FramePool::Slot *slot = pool->take();
		ASSERT_NE(slot, nullptr);
		EXPECT_EQ(slot->shape.pts, expected);
		pool->giveBack(slot);
	}
}

TEST(JanusFramePool, FramesLentToTheConsumerAreNeverDroppedAndABusyPoolRefuses)
{
	auto pool = std::make_shared<FramePool>(2);
	ASSERT_TRUE(offer(*pool, 1));
	ASSERT_TRUE(offer(*pool, 2));
	// Taking both frames leaves no free slot and no queued frame to drop, so the next offer has to
	// be refused.
	FramePool::Slot *first = pool->take();
	FramePool::Slot *second = pool->take();
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	EXPECT_FALSE(offer(*pool, 3));
	EXPECT_EQ(pool->stats().refused, 1);
	EXPECT_EQ(pool->stats().dropped, 0);
	EXPECT_EQ(first->shape.pts, 1u);
	EXPECT_EQ(second->shape.pts, 2u);
	pool->giveBack(first);
	EXPECT_TRUE(offer(*pool, 4));
	pool->giveBack(second);
}

TEST(JanusFramePool, SteadyStateAllocatesNothing)
{
	auto pool = std::make_shared<FramePool>(4);
	const auto round = [&] {
		for (uint64_t pts = 0; pts < 16; ++pts) {
			ASSERT_TRUE(offer(*pool, pts, 4096));
			FramePool::Slot *slot = pool->take();
			ASSERT_NE(slot, nullptr);
			pool->giveBack(slot);
		}
	};
	round();
	const int64_t warm = pool->stats().allocations;
	// At most one allocation for each of the four slots; fewer will do, as each frame is given
	// back before the next is offered.
	EXPECT_LE(warm, 4);
	round();
	EXPECT_EQ(pool->stats().allocations, warm);
	// A larger frame grows one slot, once.
	ASSERT_TRUE(offer(*pool, 99, 8192));
	EXPECT_EQ(pool->stats().allocations, warm + 1);
}

TEST(JanusFramePool, ClosingWakesAWaitingConsumerAndRefusesLaterFrames)
{
	auto pool = std::make_shared<FramePool>(2);
	// The consumer may reach take() before or after close(); it must get null either way, or
	// join() would never return.
	std::thread consumer([&] { EXPECT_EQ(pool->take(), nullptr); });
	pool->close();
	consumer.join();
	EXPECT_FALSE(offer(*pool, 1));
}

TEST(JanusFramePool, LentSlotsKeepThePoolAliveUntilGivenBack)
{
	auto pool = std::make_shared<FramePool>(1);
	ASSERT_TRUE(offer(*pool, 7));
	FramePool::Slot *slot = pool->take();
	ASSERT_NE(slot, nullptr);
	std::weak_ptr<FramePool> weak = pool;
	// This drops the test's own reference; the weak pointer watches the pool without keeping it
	// alive.
	pool.reset();
	EXPECT_FALSE(weak.expired());
	slot->pool.load()->giveBack(slot);
	EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace qxtest
