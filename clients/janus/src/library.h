#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "janus_failure_details.h"
#include "qxrtc_common/media_log.h"
#include "notifier.h"
#include "publish_pipeline.h"
#include "qxrtc_glib/main_loop.h"

namespace qxrtc_janus {

class Client;

// Everything the library runs on, made at first use and kept for the process: the main loop
// thread, the notifier thread, the log and the client. An exit handler ends the rooms' media
// and the two threads, so that nothing of ours runs while statics are destroyed.
class Library {
public:
	static Library &instance();

	qxrtc_glib::MainLoop &loop() { return mainLoop; }
	Notifier &notifier() { return observerThread; }
	qxrtc_common::MediaLog &log() { return mediaLog; }
	Client &client() { return *rtcClient; }
	FailureDetails &failureDetails() { return failures; }

	// Counts kept for janus_stats.h.
	struct Counters {
		std::atomic<int64_t> pushedWithoutPublishing{0};
		std::atomic<int64_t> webrtcUps{0};
		std::atomic<int64_t> mediaReceiving{0};
		std::atomic<int64_t> lastOfferMs{0};
		std::atomic<int64_t> lastWebrtcUpMs{0};
		std::atomic<int64_t> interruptions{0};
		std::atomic<int64_t> restorations{0};
		std::atomic<int64_t> remoteCandidates{0};
	};
	Counters &counters() { return counts; }

	// A publishing pipeline's media is counted while it lives and after it ended.
	void trackPipeline(const std::shared_ptr<PublishPipeline> &pipeline);
	void pipelineEnded(const PublishPipeline &pipeline);
	PipelineStats mediaTotals();

private:
	Library();
	~Library() = delete;
	static void atExit();

	qxrtc_common::MediaLog mediaLog;
	Counters counts;
	FailureDetails failures;
	std::mutex pipelineMutex;
	// Guarded by `pipelineMutex`.
	std::vector<std::weak_ptr<PublishPipeline>> livePipelines;
	PipelineStats endedTotals;
	Notifier observerThread;
	qxrtc_glib::MainLoop mainLoop;
	Client *const rtcClient;
};

} // namespace qxrtc_janus
