#include "paced_feed.h"

namespace qxbench {
namespace {

// The records' timestamps count from this offset, as a host's clock is never at zero.
constexpr uint64_t kTimestampOffsetNs = 1'000'000'000;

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
		const uint64_t timestamp =
		    kTimestampOffsetNs + static_cast<uint64_t>((due - started) / std::chrono::nanoseconds(1));
		const RtcVideoFrame frame = counterFrames.paint(counter, timestamp);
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
		const RtcAudioFrame frame = tone.next(
		    kTimestampOffsetNs + static_cast<uint64_t>((due - started) / std::chrono::nanoseconds(1)));
		std::this_thread::sleep_until(due);
		target.audio(frame);
	}
}

} // namespace qxbench
