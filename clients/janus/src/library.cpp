// The library's root, the factory and the inspection entry point. Everything that talks to
// Janus runs on the library's main loop thread (qxrtc_glib/main_loop.h says why one loop);
// observers are called on another thread of ours (notifier.h), so that they can neither
// stall that loop nor be called inside a call.

#include "library.h"

#include <cstdlib>

#include <gst/gst.h>

#include "janus_client.h"
#include "qxrtc_common/counted.h"
#include "qxrtc/failure_detail.h"
#include "qxrtc_janus/janus_stats.h"

namespace qxrtc_janus {

Library &Library::instance()
{
	// Never deleted, so the threads and late callers do not meet a destroyed object during exit.
	// The language makes the first call from several threads build it once.
	static Library *const library = new Library;
	return *library;
}

Library::Library() : rtcClient(new Client)
{
	gst_init(nullptr, nullptr);
	// Registered while the instance is being made, so the handler runs only in a process that used
	// the library.
	std::atexit(&Library::atExit);
}

void Library::atExit()
{
	Library &library = instance();
	// Observers go quiet first, then the pipelines stop on the loop thread, and the loop itself
	// ends last because the step before needs it.
	library.observerThread.stop();
	library.mainLoop.run([&library] {
		std::vector<std::shared_ptr<PublishPipeline>> live;
		{
			std::lock_guard lock(library.pipelineMutex);
			for (const std::weak_ptr<PublishPipeline> &weak : library.livePipelines) {
				if (auto pipeline = weak.lock()) {
					live.push_back(std::move(pipeline));
				}
			}
		}
		// Stopped without `pipelineMutex`, since stopping waits for feeder threads and the mutex
		// is not recursive. The strong references keep each pipeline alive meanwhile.
		for (const std::shared_ptr<PublishPipeline> &pipeline : live) {
			pipeline->stop();
		}
	});
	library.mainLoop.stop();
}

void Library::trackPipeline(const std::shared_ptr<PublishPipeline> &pipeline)
{
	std::lock_guard lock(pipelineMutex);
	// Expired entries are swept at each addition, so the list does not grow with every pipeline
	// ever made. A pipeline's counts outlive it only through `pipelineEnded`.
	std::erase_if(livePipelines, [](const std::weak_ptr<PublishPipeline> &weak) { return weak.expired(); });
	livePipelines.push_back(pipeline);
}

namespace {

void addPool(FramePool::Stats &total, const FramePool::Stats &part)
{
	total.queued += part.queued;
	total.dropped += part.dropped;
	total.refused += part.refused;
	total.allocations += part.allocations;
}

// Adds field by field, so a new counter has to be added here too, or in `addPool`, to reach the
// totals. `remoteCandidates` is not summed: the stats take it from the library's own counters.
void addStats(PipelineStats &total, const PipelineStats &part)
{
	total.videoPushed += part.videoPushed;
	total.videoRejected += part.videoRejected;
	total.audioPushed += part.audioPushed;
	total.audioRejected += part.audioRejected;
	addPool(total.videoPool, part.videoPool);
	addPool(total.audioPool, part.audioPool);
}

} // namespace

void Library::pipelineEnded(const PublishPipeline &pipeline)
{
	// Read before `pipelineMutex` is taken, so that the pipeline's own locks are not nested inside
	// it.
	const PipelineStats ended = pipeline.stats();
	std::lock_guard lock(pipelineMutex);
	// Adding the counts and removing the pipeline happen under one lock, so `mediaTotals` finds a
	// pipeline's 100 frames either in `endedTotals` or in the live list, not in both. Call it once
	// per pipeline: each call adds the counts again.
	addStats(endedTotals, ended);
	std::erase_if(livePipelines, [&](const std::weak_ptr<PublishPipeline> &weak) {
		const std::shared_ptr<PublishPipeline> live = weak.lock();
		return !live || live.get() == &pipeline;
	});
}

PipelineStats Library::mediaTotals()
{
	std::vector<std::shared_ptr<PublishPipeline>> live;
	PipelineStats total;
	{
		std::lock_guard lock(pipelineMutex);
		total = endedTotals;
		for (const std::weak_ptr<PublishPipeline> &weak : livePipelines) {
			if (auto pipeline = weak.lock()) {
				live.push_back(std::move(pipeline));
			}
		}
	}
	// The ended totals and the list were copied together; the live counts are read after the lock
	// is gone, as in `pipelineEnded`.
	for (const std::shared_ptr<PublishPipeline> &pipeline : live) {
		addStats(total, pipeline->stats());
	}
	return total;
}

} // namespace qxrtc_janus

namespace qxrtc {

IRtcClient *createQxrtcClient()
{
	// The same client each time; the first call also starts the library's threads.
	return &qxrtc_janus::Library::instance().client();
}

} // namespace qxrtc

extern "C" int qxrtc_janus_stats(struct QxrtcJanusStats *stats)
{
	// The caller states the size of its struct. A smaller one is refused before a byte is written;
	// a larger one gets its first part filled and keeps its own `structSize`.
	if (!stats || stats->structSize < sizeof(QxrtcJanusStats)) {
		return -1;
	}
	qxrtc_janus::Library &library = qxrtc_janus::Library::instance();
	QxrtcJanusStats filled{};
	filled.structSize = stats->structSize;
	const qxrtc_common::CountedStats counted = qxrtc_common::Accounting::instance().total();
	filled.liveObjects = counted.live;
	filled.releasesPastZero = counted.releasesPastZero;
	filled.addRefsOnDead = counted.addRefsOnDead;
	const qxrtc_janus::PipelineStats media = library.mediaTotals();
	filled.videoPushed = media.videoPushed;
	filled.videoRejected = media.videoRejected;
	filled.videoDropped = media.videoPool.dropped;
	filled.videoRefused = media.videoPool.refused;
	filled.audioPushed = media.audioPushed;
	filled.audioRejected = media.audioRejected;
	filled.audioDropped = media.audioPool.dropped;
	filled.audioRefused = media.audioPool.refused;
	const qxrtc_janus::Library::Counters &counters = library.counters();
	// Each counter is loaded by itself, so the figures need not belong to one instant.
	filled.pushedWithoutPublishing = counters.pushedWithoutPublishing.load();
	filled.webrtcUps = counters.webrtcUps.load();
	filled.mediaReceiving = counters.mediaReceiving.load();
	filled.lastOfferMs = counters.lastOfferMs.load();
	filled.lastWebrtcUpMs = counters.lastWebrtcUpMs.load();
	filled.interruptions = counters.interruptions.load();
	filled.restorations = counters.restorations.load();
	filled.remoteCandidates = counters.remoteCandidates.load();
	*stats = filled;
	return 0;
}

extern "C" QXRTC_JANUS_API int qxrtc_failure_detail(const void *object, struct QxrtcFailureDetail *detail)
{
	if (!object || !detail || detail->structSize < sizeof(QxrtcFailureDetail)) {
		return -1;
	}
	// -1 also stands for a `read` that returned false, not only for bad arguments.
	return qxrtc_janus::Library::instance().failureDetails().read(object, *detail) ? 0 : -1;
}
