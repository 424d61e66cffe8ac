/*
 * Checks the ordinary life of an IOService: start, post, invoke, stop, restart and destruction.
 * Posted tasks go through a queue to one worker thread in order, while invoke blocks its caller
 * until the call has run there, or runs it inline when already on the worker. The tests write
 * results into plain locals and read them only after stop, invoke or a Counter wait has ordered
 * the two threads. Outside start and stop, work is dropped rather than queued.
 */
#include "kelp/io_service.h"
#include "kelp/timer.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelp {
namespace {

using test::task;

// Records the thread that destroys it.
struct DestructionProbe {
	// The target id must outlive the probe, since the destructor writes through it.
	explicit DestructionProbe(std::thread::id *seen) : where(seen) {}
	DestructionProbe(const DestructionProbe &) = delete;
	~DestructionProbe() { *where = std::this_thread::get_id(); }
	std::thread::id *where;
};

// The captured local is enough because invoke does not return before the call is over. On a
// service that is not running the result is a default id.
std::thread::id workerId(IOService &service)
{
	std::thread::id id;
	auto read = [&id] { id = std::this_thread::get_id(); };
	service.invoke(FunctionView<void()>(read));
	return id;
}

class IOServiceTest : public ::testing::Test {
protected:
	void SetUp() override { service->start(); }

	std::shared_ptr<IOService> service = std::make_shared<IOService>();
};

TEST_F(IOServiceTest, PostedTasksRunInOrderAndStopWaitsForThem)
{
	constexpr int count = 1000;
	std::vector<int> order;
	std::thread::id worker;
	for (int i = 0; i < count; ++i) {
		service->post(task([&order, &worker, i] {
			order.push_back(i);
			worker = std::this_thread::get_id();
		}));
	}
	service->stop();
	// Needs no lock: stop has returned, so the worker no longer touches the vector.
	ASSERT_EQ(order.size(), static_cast<size_t>(count));
	for (int i = 0; i < count; ++i) {
		ASSERT_EQ(order[static_cast<size_t>(i)], i);
	}
	EXPECT_NE(worker, std::this_thread::get_id());
}

TEST_F(IOServiceTest, InvokeRunsOnTheWorkerAfterEarlierTasks)
{
	std::vector<int> order;
	service->post(task([&order] { order.push_back(1); }));
	auto call = [&order] { order.push_back(2); };
	service->invoke(FunctionView<void()>(call));
	EXPECT_EQ(order, (std::vector<int>{1, 2}));
	EXPECT_NE(workerId(*service), std::this_thread::get_id());

	for (bool expected : {false, true}) {
		SCOPED_TRACE(expected);
		auto answer = [expected] { return expected; };
		EXPECT_EQ(service->invoke<bool>(answer), expected);
		EXPECT_EQ(service->invoke(FunctionView<bool()>(answer)), expected);
	}
}

TEST_F(IOServiceTest, InvokeFromATaskRunsInlineAheadOfQueuedTasks)
{
	std::vector<int> order;
	test::Counter last;
	test::Counter queued;
	// Holds the worker until both tasks below are queued.
	service->post(task([&queued] { queued.waitFor(1); }));
	// Expected order: the nested invoke adds 1 at once, this task then adds 2, the task already
	// queued behind it adds 3, and the one posted from here comes last with 4. An invoke that
	// queued itself would wait for the very worker it is blocking.
	service->post(task([this, &order, &last] {
		service->post(task([&order, &last] {
			order.push_back(4);
			last.add();
		}));
		auto nested = [&order] { order.push_back(1); };
		service->invoke(FunctionView<void()>(nested));
		order.push_back(2);
	}));
	service->post(task([&order] { order.push_back(3); }));
	// Released only now, so that 3 is in the queue before the running task can post 4.
	queued.add();
	// The last task is queued by a task, possibly after the barrier of an immediate stop.
	ASSERT_TRUE(last.waitFor(1));
	service->stop();
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(IOServiceTest, FinishedTaskIsDestroyedOnTheWorker)
{
	std::thread::id destroyedOn;
	std::thread::id ranOn;
	// The closure holds the only reference to the probe, so the probe dies exactly when the task
	// does.
	service->post(task([probe = std::make_shared<DestructionProbe>(&destroyedOn), &ranOn] {
		ranOn = std::this_thread::get_id();
	}));
	service->stop();
	EXPECT_NE(ranOn, std::thread::id());
	EXPECT_EQ(destroyedOn, ranOn);
}

TEST(IOServiceStoppedTest, PostAndInvokeWhenNotRunningDoNothing)
{
	auto service = std::make_shared<IOService>();
	for (int phase = 0; phase < 2; ++phase) {
		SCOPED_TRACE(phase == 0 ? "before start" : "after stop");
		if (phase == 1) {
			service->start();
			service->stop();
		}
		bool ran = false;
		std::thread::id destroyedOn;
		auto probe = std::make_shared<DestructionProbe>(&destroyedOn);
		auto posted = task([probe, &ran] { ran = true; });
		// Leaves the task as sole owner of the probe; resetting posted below must then destroy it
		// on this thread.
		probe.reset();
		service->post(posted);
		EXPECT_EQ(posted.use_count(), 1) << "post kept its argument";
		posted.reset();
		EXPECT_EQ(destroyedOn, std::this_thread::get_id());

		auto call = [&ran] {
			ran = true;
			return true;
		};
		// The callable would return true, so false can only be the service's answer for a call it
		// did not run.
		EXPECT_FALSE(service->invoke<bool>(call));
		EXPECT_FALSE(ran);
		EXPECT_EQ(service->createTimer(), nullptr);
	}
}

TEST(IOServiceStoppedTest, StopWithoutStartAndTwiceDoesNothing)
{
	auto service = std::make_shared<IOService>();
	service->stop();
	service->start();
	service->stop();
	service->stop();
}

TEST_F(IOServiceTest, SecondStartKeepsTheWorker)
{
	auto first = workerId(*service);
	service->start();
	EXPECT_EQ(workerId(*service), first);
}

// Each thread starts with its own false, so a mark set on one worker is invisible to the next.
thread_local bool markedThread = false;

TEST_F(IOServiceTest, RestartGivesANewWorkerWhereInvokeRunsInline)
{
	// Thread ids may be reused once a thread has ended, so the old worker carries a mark.
	auto mark = [] { markedThread = true; };
	service->invoke(FunctionView<void()>(mark));
	service->stop();
	service->start();
	test::Counter done;
	// Both flags start at the failing value, so a task that never wrote them cannot pass the test.
	bool onOldWorker = true;
	bool inlineOnWorker = false;
	service->post(task([&] {
		onOldWorker = markedThread;
		auto worker = std::this_thread::get_id();
		auto nested = [&] { inlineOnWorker = std::this_thread::get_id() == worker; };
		service->invoke(FunctionView<void()>(nested));
		done.add();
	}));
	ASSERT_TRUE(done.waitFor(1));
	service->stop();
	EXPECT_FALSE(onOldWorker);
	EXPECT_TRUE(inlineOnWorker);
}

TEST(IOServiceMarkerTest, FirstTaskAfterStartSeesCurrentService)
{
	auto service = std::make_shared<IOService>();
	// Posting straight after start, over many rounds, gives a worker that takes tasks before
	// setting currentService many chances to show itself.
	for (int round = 0; round < 50; ++round) {
		service->start();
		IOService *seen = nullptr;
		service->post(task([&seen] { seen = currentService; }));
		service->stop();
		ASSERT_EQ(seen, service.get()) << "round " << round;
	}
	EXPECT_EQ(currentService, nullptr);
}

TEST(IOServiceDestroyTest, DestroyWithoutStopRunsQueuedTasks)
{
	constexpr int count = 200;
	int ran = 0;
	{
		auto service = std::make_shared<IOService>();
		service->start();
		for (int i = 0; i < count; ++i) {
			service->post(task([&ran] { ++ran; }));
		}
	}
	// Leaving the scope dropped the only reference, so the destructor must have finished all 200
	// tasks before this unsynchronised read.
	EXPECT_EQ(ran, count);
}

} // namespace
} // namespace kelp
