/*
 * Once the options are parsed, main shows one room and ends with a result line and an exit code.
 * The subscriber is made on the loop thread, while decoded frames go from GStreamer's streaming
 * threads straight into the recording. The main thread waits for the subscriber's end, a stop
 * signal or the duration. It then leaves the room, takes the candidate counts and destroys the
 * subscriber on the loop thread, stops the loop, and finishes the recording last, when no more
 * frames can come.
 */
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>

#include "janus_settings.h"
#include "qxrtc_glib/main_loop.h"
#include "qx_base/clean_text.h"
#include "room_subscriber.h"
#include "viewer_options.h"
#include "viewer_recording.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the leave may take before the viewer ends without Janus's answer.
constexpr auto kLeaveBound = std::chrono::seconds(3);
// How often the main thread looks for a stop signal while it waits.
constexpr auto kSignalPollPeriod = std::chrono::milliseconds(100);

// Lines to stdout from the main thread and the streaming threads, never interleaved.
class Console {
public:
	void line(const std::string &text)
	{
		std::lock_guard lock(mutex);
		std::cout << text << std::endl;
	}

private:
	std::mutex mutex;
};

// Set once, from the loop thread; waited for by the main thread.
template <class T> class Outcome {
public:
	// The first value wins: a later one is dropped, so the reason that ended the viewing is not
	// overwritten.
	void set(T value)
	{
		std::lock_guard lock(mutex);
		if (!result) {
			result = std::move(value);
			changed.notify_all();
		}
	}
	// Gives a copy of the value, or nothing when `bound` passes without one. The value stays, so a
	// later call returns at once.
	std::optional<T> waitFor(std::chrono::milliseconds bound)
	{
		std::unique_lock lock(mutex);
		changed.wait_for(lock, bound, [this] { return result.has_value(); });
		return result;
	}

private:
	std::mutex mutex;
	std::condition_variable changed;
	std::optional<T> result;
};

// SIGINT or SIGTERM, taken synchronously: blocked in every thread, polled by the main one.
sigset_t stopSignals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	return set;
}

bool stopSignalArrived(const sigset_t &set)
{
	// With a zero timeout the call only looks: it takes a pending signal, or gives -1 when there
	// is none.
	timespec none{};
	return sigtimedwait(&set, nullptr, &none) > 0;
}

} // namespace

int main(int argc, char **argv)
{
	qxview::ViewerOptions options;
	if (const auto exitCode = qxview::parseViewerOptions(argc, argv, options, std::cout, std::cerr)) {
		return *exitCode;
	}
	const sigset_t signals = stopSignals();
	// New threads inherit this mask, so it is set before GStreamer and the loop start any. A
	// thread with the signals unblocked would let them kill the process before it could leave the
	// room.
	pthread_sigmask(SIG_BLOCK, &signals, nullptr);
	gst_init(nullptr, nullptr);

	Console console;
	const Clock::time_point started = Clock::now();
	const char *mediaAddress = std::getenv(qxrtc_janus::kMediaAddressVariable);
	// Fractions of a second survive down to the millisecond: 2.5 becomes 2500. A media address
	// variable that is set but empty counts as unset.
	qxview::SubscriberSettings settings{
	    .url = options.url,
	    .room = options.room,
	    .pin = options.pin,
	    .wait = std::chrono::milliseconds(static_cast<int64_t>(options.waitSeconds * 1000)),
	    .mediaAddress = mediaAddress && *mediaAddress ? std::optional<std::string>(mediaAddress) : std::nullopt,
	};
	console.line("viewing room " + qx_text::clean(options.room) + " at " + qx_text::clean(options.url));

	// Declared before the loop and the subscriber, so it outlives the callbacks that hold a
	// reference to it.
	qxview::ViewerRecording recording(options.recordDir, options.room);
	std::once_flag firstFrame;
	// Set on the loop thread before the subscription that brings the first frame.
	std::atomic<Clock::time_point> subscribing{started};
	qxview::ReceiveEvents media;
	media.onVideo = [&](const RtcVideoFrame &frame) {
		std::call_once(firstFrame, [&] {
			const auto after =
			    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
			const auto sinceSubscribing =
			    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - subscribing.load())
				.count();
			console.line("first-frame width=" + std::to_string(frame.width) + " height=" +
				     std::to_string(frame.height) + " after-start-ms=" + std::to_string(after) +
				     " after-subscribing-ms=" + std::to_string(sinceSubscribing));
		});
		recording.addVideo(frame);
	};
	media.onAudio = [&](const RtcAudioFrame &frame) { recording.addAudio(frame); };

	using End = std::pair<qxview::ViewEnd, std::string>;
	Outcome<End> ended;
	qxrtc_glib::MainLoop loop;
	std::unique_ptr<qxview::RoomSubscriber> subscriber;
	loop.run([&] {
		qxview::SubscriberEvents events;
		events.onSubscribing = [&](const std::string &feed) {
			subscribing = Clock::now();
			console.line("subscribing feed=" + qx_text::clean(feed));
		};
		events.onEnd = [&](qxview::ViewEnd end, const std::string &detail) { ended.set({end, detail}); };
		subscriber = std::make_unique<qxview::RoomSubscriber>(loop, settings, media, std::move(events));
		subscriber->start();
	});

	const bool timed = options.durationSeconds > 0;
	// Counted from the program's start, not from the first frame: with a duration of 10 s and 4 s
	// spent connecting, 6 s of viewing are left.
	const Clock::time_point deadline = started + std::chrono::duration_cast<Clock::duration>(
							 std::chrono::duration<double>(options.durationSeconds));
	std::string endReason;
	std::string endDetail;
	for (;;) {
		// This wait paces the loop, so a signal or the deadline is noticed up to about 100 ms
		// late. An end already told goes before both.
		if (const std::optional<End> end = ended.waitFor(kSignalPollPeriod)) {
			endReason = qxview::viewEndName(end->first);
			endDetail = end->second;
			break;
		}
		if (stopSignalArrived(signals)) {
			endReason = "signal";
			break;
		}
		if (timed && Clock::now() >= deadline) {
			endReason = "duration";
			break;
		}
	}

	// The result is not looked at: the viewer goes on in the same way whether Janus answered or
	// the bound passed.
	loop.await<bool>([&](std::function<void(bool)> left) { subscriber->leave([left] { left(true); }); },
			 kLeaveBound);
	qxview::CandidateCounts candidates;
	loop.run([&] {
		candidates = subscriber->candidateCounts();
		subscriber.reset();
	});
	loop.stop();

	console.line("end reason=" + endReason + (endDetail.empty() ? "" : " detail=" + endDetail));
	console.line("ice remote-in-offer=" + std::to_string(candidates.inOffer) + " remote-trickled=" +
		     std::to_string(candidates.trickled) + " remote-added=" + std::to_string(candidates.added) +
		     " remote-ignored=" + std::to_string(candidates.ignored) +
		     " remote-complete=" + (candidates.remoteComplete ? "yes" : "no") +
		     " local-trickled=" + std::to_string(candidates.local));
	for (const std::string &file : recording.finish()) {
		console.line("recording: " + file);
	}
	const qxrtc_common::MediaStats stats = recording.stats();
	// The reason for the end plays no part: a viewer stopped by a signal succeeds if both tracks
	// came, and video=300 with audio=0 fails.
	const bool ok = stats.video.accepted > 0 && stats.audio.accepted > 0;
	console.line(std::string("result=") + (ok ? "ok" : "failed") + " video=" +
		     std::to_string(stats.video.accepted) + " audio=" + std::to_string(stats.audio.accepted) +
		     " video-dropped=" + std::to_string(stats.video.droppedFromRecording) +
		     " audio-dropped=" + std::to_string(stats.audio.droppedFromRecording));
	return ok ? 0 : 1;
}
