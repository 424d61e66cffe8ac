#include "paced_feed.h"

namespace qxbench {
namespace {

// The records are stamped as libobs stamps them: with the host's monotonic clock (what
// os_gettime_ns reads, never the pipeline's running time), video at the moment of its frame
// and audio behind it by the host's audio buffering. Which track's record reaches a publisher
// first varies from run to run, as in OBS; when it is audio, a publisher that counts both
// tracks from the first record of either places video ahead of its clock by the buffering.
constexpr auto kAudioBehind = std::chrono::milliseconds(64);

uint64_t hostTimestamp(Clock::time_point at)
{
	return static_cast<uint64_t>(
	    std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

} // namespace

PacedFeed::PacedFeed(int32_t width, int32_t height, int32_t fps, MediaSink sink)
    : target(std::move(sink)), started(Clock::now()), counterFrames(width, height)
{
	video = std::thread([this, fps] { runVideo(fps); });
	audio = std::thread([this] { runAudio(); });
}

PacedFeed::~PacedFeed()
{
	stop();
}

void PacedFeed::stop()
{
	stopping.store(true);
	if (video.joinable()) {
		video.join();
	}
	if (audio.joinable()) {
		audio.join();
	}
}

std::optional<Clock::time_point> PacedFeed::sentAt(uint32_t counter) const
{
	std::lock_guard lock(sentMutex);
	if (counter >= sent.size()) {
		return std::nullopt;
	}
	return sent[counter];
}

// Each push is due at its own time from the start, so that a late one does not delay the rest.
void PacedFeed::runVideo(int32_t fps)
{
	const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
	for (uint32_t counter = 0; !stopping.load(); ++counter) {
		const Clock::time_point due = started + period * counter;
		const RtcVideoFrame frame = counterFrames.paint(counter, hostTimestamp(due));
		std::this_thread::sleep_until(due);
		{
			std::lock_guard lock(sentMutex);
			sent.push_back(Clock::now());
		}
		target.video(frame);
		pushed.fetch_add(1);
	}
}

void PacedFeed::runAudio()
{
	const auto period = std::chrono::nanoseconds(1'000'000'000LL * ToneBlocks::kSamples / ToneBlocks::kRate);
	for (uint64_t block = 0; !stopping.load(); ++block) {
		const Clock::time_point due = started + period * block;
		const RtcAudioFrame frame = tone.next(hostTimestamp(due - kAudioBehind));
		std::this_thread::sleep_until(due);
		target.audio(frame);
	}
}

} // namespace qxbench
