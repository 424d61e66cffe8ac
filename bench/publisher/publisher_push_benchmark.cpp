// The cost of a frame push through the publisher, beside a direct virtual call into the same
// no-op stream: one and two pushing threads, with and without the worker replacing the stream
// (as a re-join does) every millisecond. Prints each figure as a ratio to its baseline.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "noop_stream.h"
#include "publisher/qx_rtc_publisher.h"
#include "support/ratio_reporter.h"

// Puts a stream into the publisher the way its join step does, on its worker.
class QXRtcPublisherTestPeer {
public:
	static void replaceStream(QXRtcPublisher &publisher, qxrtc::CountedRef<qxrtc::ILocalStream> stream)
	{
		auto replace = [&] { publisher.localStream.replace(std::move(stream)); };
		publisher.ioService->invoke(kelp::FunctionView<void()>(replace));
	}
};

namespace {

const RtcVideoFrame frame{};

QXRtcPublisher &publisher()
{
	static QXRtcPublisher *const instance = [] {
		auto *made = new QXRtcPublisher(nullptr);
		QXRtcPublisherTestPeer::replaceStream(*made, makeNoopStream());
		return made;
	}();
	return *instance;
}

// Replaces the publisher's stream every millisecond while it exists.
class Rejoiner {
public:
	Rejoiner()
	    : thread([this] {
		      while (!done.load()) {
			      std::this_thread::sleep_for(std::chrono::milliseconds(1));
			      QXRtcPublisherTestPeer::replaceStream(publisher(), makeNoopStream());
			      rejoins.fetch_add(1, std::memory_order_relaxed);
		      }
	      })
	{
	}
	~Rejoiner()
	{
		done.store(true);
		thread.join();
	}
	std::atomic<int64_t> rejoins{0};

private:
	std::atomic<bool> done{false};
	std::thread thread;
};

std::unique_ptr<Rejoiner> rejoiner;

void startRejoining(const benchmark::State &)
{
	rejoiner = std::make_unique<Rejoiner>();
}
void stopRejoining(const benchmark::State &)
{
	rejoiner.reset();
}

void BM_DirectCall(benchmark::State &state)
{
	static qxrtc::CountedRef<qxrtc::ILocalStream> stream = makeNoopStream();
	qxrtc::ILocalStream *target = stream.get();
	for (auto _ : state) {
		benchmark::DoNotOptimize(target);
		target->pushVideoFrame(&frame);
	}
}

void BM_PublisherPush(benchmark::State &state)
{
	QXRtcPublisher &through = publisher();
	for (auto _ : state) {
		through.pushVideoFrame(&frame);
	}
}

// Each figure is the fastest of several repetitions: on a shared machine other load only ever
// adds time, so the minimum is the steadiest estimate of the cost itself.
constexpr int kRepetitions = 7;

BENCHMARK(BM_DirectCall)->Threads(1)->Threads(2)->Repetitions(kRepetitions);
BENCHMARK(BM_PublisherPush)->Threads(1)->Threads(2)->Repetitions(kRepetitions);
BENCHMARK(BM_DirectCall)
    ->Name("BM_DirectCall_Rejoining")
    ->Threads(1)
    ->Threads(2)
    ->Repetitions(kRepetitions)
    ->Setup(startRejoining)
    ->Teardown(stopRejoining);
BENCHMARK(BM_PublisherPush)
    ->Name("BM_PublisherPush_Rejoining")
    ->Threads(1)
    ->Threads(2)
    ->Repetitions(kRepetitions)
    ->Setup(startRejoining)
    ->Teardown(stopRejoining);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	qx::bench::RatioReporter reporter(qx::bench::Representative::Fastest);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	const char *pairs[][2] = {
	    {"BM_PublisherPush/threads:1", "BM_DirectCall/threads:1"},
	    {"BM_PublisherPush/threads:2", "BM_DirectCall/threads:2"},
	    {"BM_PublisherPush_Rejoining/threads:1", "BM_DirectCall_Rejoining/threads:1"},
	    {"BM_PublisherPush_Rejoining/threads:2", "BM_DirectCall_Rejoining/threads:2"},
	};
	std::printf("\n");
	for (const auto &[measured, baseline] : pairs) {
		reporter.printTimeRatio(std::string(measured) + " / " + baseline, measured, baseline,
					qx::bench::Clock::Cpu);
	}
	return 0;
}
