// Calls that overlap stop, stop from the worker itself, and a start whose thread could not
// be created: none may crash, hang, or run work whose caller has gone.
#include "kelp/io_service.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kelp {
namespace {

using test::task;

// Counts its own destruction, whether or not its task ran.
struct Release {
	explicit Release(test::Counter *counter) : released(counter) {}
	Release(const Release &) = delete;
	~Release() { released->add(); }
	test::Counter *released;
};

TEST(IOServiceHazardTest, InvokeOverlappingStopReturnsAndNeverRunsLate)
{
	constexpr int rounds = 100;
	auto service = std::make_shared<IOService>();
	std::atomic<int> lateCalls{0};
	for (int round = 0; round < rounds; ++round) {
		service->start();
		std::atomic<bool> stopping{false};
		std::thread caller([&] {
			// Each call checks that its own caller is still inside invoke; calls go on for
			// a while after stop began, so some land in every phase of it.
			for (int extra = 0; extra < 64;) {
				auto returned = std::make_unique<std::atomic<bool>>(false);
				auto body = [flag = returned.get(), &lateCalls] {
					if (*flag) {
						++lateCalls;
					}
				};
				service->invoke(FunctionView<void()>(body));
				*returned = true;
				if (stopping) {
					++extra;
				}
			}
		});
		auto busy = [] {};
		for (int i = 0; i < round % 8; ++i) {
			service->invoke(FunctionView<void()>(busy));
		}
		stopping = true;
		service->stop();
		caller.join();
	}
	EXPECT_EQ(lateCalls, 0);
}

TEST(IOServiceHazardTest, PostOverlappingStopRunsOrReleasesEveryTask)
{
	constexpr int rounds = 50;
	constexpr int producers = 4;
	constexpr int perProducer = 500;
	auto service = std::make_shared<IOService>();
	for (int round = 0; round < rounds; ++round) {
		SCOPED_TRACE(round);
		service->start();
		test::Counter released;
		std::atomic<int> ran{0};
		std::vector<std::thread> threads;
		for (int p = 0; p < producers; ++p) {
			threads.emplace_back([&] {
				for (int i = 0; i < perProducer; ++i) {
					auto release = std::make_shared<Release>(&released);
					service->post(task([release, &ran] { ++ran; }));
				}
			});
		}
		service->stop();
		for (auto &thread : threads) {
			thread.join();
		}
		ASSERT_EQ(released.get(), producers * perProducer);
		EXPECT_LE(ran.load(), producers * perProducer);
	}
}

enum class AfterWorkerStop { Destroy, StopAgain, Restart };

TEST(IOServiceHazardTest, StopFromATaskEndsTheLoopAfterThatTask)
{
	for (auto after : {AfterWorkerStop::Destroy, AfterWorkerStop::StopAgain, AfterWorkerStop::Restart}) {
		SCOPED_TRACE(static_cast<int>(after));
		auto service = std::make_shared<IOService>();
		service->start();
		test::Counter stopped;
		test::Counter released;
		bool laterRan = false;
		bool stillRunningTask = false;
		service->post(task([&] {
			service->stop();
			stillRunningTask = true;
			stopped.add();
		}));
		auto release = std::make_shared<Release>(&released);
		service->post(task([release, &laterRan] { laterRan = true; }));
		release.reset();
		ASSERT_TRUE(stopped.waitFor(1));
		// The queued task is discarded once the worker's loop returns.
		ASSERT_TRUE(released.waitFor(1));
		switch (after) {
		case AfterWorkerStop::Destroy:
			service.reset();
			break;
		case AfterWorkerStop::StopAgain:
			service->stop();
			break;
		case AfterWorkerStop::Restart: {
			service->start();
			bool ran = false;
			auto call = [&ran] { ran = true; };
			service->invoke(FunctionView<void()>(call));
			EXPECT_TRUE(ran);
			break;
		}
		}
		EXPECT_TRUE(stillRunningTask);
		EXPECT_FALSE(laterRan);
	}
}

TEST(IOServiceHazardTest, DestroyedByItsOwnTask)
{
	for (int round = 0; round < 20; ++round) {
		auto service = std::make_shared<IOService>();
		service->start();
		test::Counter released;
		test::Counter destroyed;
		service->post(task([owner = service, &destroyed]() mutable {
			owner.reset();
			destroyed.add();
		}));
		auto release = std::make_shared<Release>(&released);
		service->post(task([release] {}));
		release.reset();
		service.reset();
		ASSERT_TRUE(destroyed.waitFor(1));
		ASSERT_TRUE(released.waitFor(1));
	}
}

// Its first `failures` thread launches fail as they do when the system has no threads left.
class LaunchFailingService final : public IOService {
public:
	explicit LaunchFailingService(int failures) : remainingFailures(failures) {}

protected:
	std::unique_ptr<std::thread> launchWorker(std::function<void()> body) override
	{
		if (remainingFailures > 0) {
			--remainingFailures;
			throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
		}
		return IOService::launchWorker(std::move(body));
	}

private:
	int remainingFailures;
};

TEST(IOServiceHazardTest, StartAfterFailedThreadCreation)
{
	auto service = std::make_shared<LaunchFailingService>(2);
	for (int attempt = 0; attempt < 2; ++attempt) {
		SCOPED_TRACE(attempt);
		try {
			service->start();
			FAIL() << "start succeeded without a thread";
		} catch (const std::system_error &error) {
			EXPECT_EQ(error.code(), std::make_error_code(std::errc::resource_unavailable_try_again));
		}
		bool ran = false;
		auto call = [&ran] { ran = true; };
		service->invoke(FunctionView<void()>(call));
		EXPECT_FALSE(ran);
	}
	service->start();
	bool ran = false;
	auto call = [&ran] { ran = true; };
	service->invoke(FunctionView<void()>(call));
	EXPECT_TRUE(ran);

	// A service left behind by a failed start is destroyed cleanly too.
	auto abandoned = std::make_shared<LaunchFailingService>(1);
	EXPECT_THROW(abandoned->start(), std::system_error);
}

} // namespace
} // namespace kelp
