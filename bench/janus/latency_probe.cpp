/*
 * Measures how long frames take from the feed's push to their decoding by a subscriber in the same
 * process. The subscriber lives on the probe's loop thread, while decoded frames arrive on a
 * streaming thread and the benchmark's thread waits and reads the figures; a mutex guards what
 * they share. Expected order: wait for the first frame, restart, let time pass, then take the
 * figures.
 */
#include "latency_probe.h"

#include <cstdlib>

#include "janus_settings.h"
#include "room_subscriber.h"

namespace qxbench {
namespace {

// Guards against a hang, never timing expectations.
constexpr std::chrono::seconds kFirstFrameBound{20};
constexpr std::chrono::seconds kLeaveBound{3};

std::string janusUrl()
{
	const char *host = std::getenv("QX_JANUS_HOST");
	const char *port = std::getenv("QX_JANUS_WS_PORT");
	// An empty variable counts as unset, so the fallback applies to it too.
	return std::string("ws://") + (host && *host ? host : "127.0.0.1") + ":" + (port && *port ? port : "2000") +
	       "/";
}

} // namespace

LatencyProbe::LatencyProbe(const std::string &room, const PacedFeed &feed) : source(feed)
{
	qxview::SubscriberSettings settings{
	    .url = janusUrl(),
	    .room = room,
	    .pin = {},
	    .wait = std::chrono::milliseconds(std::chrono::seconds(kFirstFrameBound)),
	    .mediaAddress = qxrtc_janus::mediaAddressFromEnvironment(),
	};
	qxview::ReceiveEvents media;
	media.onVideo = [this](const RtcVideoFrame &frame) { decoded(frame); };
	qxview::SubscriberEvents events;
	events.onSubscribing = [](const std::string &) {};
	events.onEnd = [this](qxview::ViewEnd end, const std::string &detail) {
		std::lock_guard lock(mutex);
		measured.ended = std::string(qxview::viewEndName(end)) + (detail.empty() ? "" : ": " + detail);
		changed.notify_all();
	};
	// The lambda borrows this constructor's locals, which relies on run() returning only once it
	// has finished.
	loop.run([&] {
		subscriber = std::make_unique<qxview::RoomSubscriber>(loop, settings, media, std::move(events));
		subscriber->start();
	});
}

LatencyProbe::~LatencyProbe()
{
	// Leaving needs the loop to be running, as does destroying the subscriber on its own thread,
	// so the loop stops last. The bound keeps a missing answer from blocking the teardown.
	loop.await<bool>([&](std::function<void(bool)> left) { subscriber->leave([left] { left(true); }); },
			 kLeaveBound);
	loop.run([&] { subscriber.reset(); });
	loop.stop();
}

bool LatencyProbe::firstFrame()
{
	std::unique_lock lock(mutex);
	// An early end also wakes the wait, so false means either that or a timeout.
	return changed.wait_for(lock, kFirstFrameBound, [&] { return sawFrame || !measured.ended.empty(); }) &&
	       sawFrame;
}

void LatencyProbe::restart()
{
	std::lock_guard lock(mutex);
	// `ended` and `sawFrame` survive a restart.
	measured.latenciesMs.clear();
	measured.unreadable = 0;
}

LatencyProbe::Figures LatencyProbe::figures()
{
	std::lock_guard lock(mutex);
	return measured;
}

// On the video track's streaming thread.
void LatencyProbe::decoded(const RtcVideoFrame &frame)
{
	// Taken first, so that neither reading the counter nor waiting for the lock adds to the
	// latency.
	const Clock::time_point now = Clock::now();
	const std::optional<uint32_t> counter = source.frames().read(frame);
	const std::optional<Clock::time_point> sent = counter ? source.sentAt(*counter) : std::nullopt;
	std::lock_guard lock(mutex);
	// Also covers a counter that was read but for which the feed has no send time.
	if (!sent) {
		++measured.unreadable;
		return;
	}
	measured.latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - *sent).count());
	sawFrame = true;
	changed.notify_all();
}

} // namespace qxbench
