#pragma once

#include <mutex>
#include <tuple>
#include <vector>

#include "qxrtc_common/media_stats.h"
#include "qxrtc_common/recorder.h"

namespace qxrtc_common {

// Adds `value` to `seen` unless it is there.
template <class T> void noteDistinct(std::vector<T> &seen, const T &value)
{
	for (const T &v : seen) {
		if (v == value) {
			return;
		}
	}
	seen.push_back(value);
}

// One track's counts and the distinct shapes of its accepted records (video: formats and
// sizes; audio: sample rates with channels), in order of first appearance. Each track has
// its own lock, so that the video and audio threads never wait for each other.
template <class... Shapes> class TrackTally {
public:
	void accept(uint64_t timestamp, RoomRecording::Offer offer, const Shapes &...shapes)
	{
		std::lock_guard lock(mutex);
		if (counts.accepted++ == 0) {
			counts.firstTimestamp = timestamp;
		}
		counts.lastTimestamp = timestamp;
		if (offer == RoomRecording::Offer::kRecorded) {
			++counts.recorded;
		} else if (offer == RoomRecording::Offer::kDropped) {
			++counts.droppedFromRecording;
		}
		std::apply([&](std::vector<Shapes> &...lists) { (noteDistinct(lists, shapes), ...); }, seen);
	}

	void reject(RejectReason reason)
	{
		std::lock_guard lock(mutex);
		++counts.rejected;
		++counts.rejectedBy[static_cast<size_t>(reason)];
	}

	// Copies the counts and the shapes seen, at one moment.
	void read(TrackStats &stats, std::vector<Shapes> &...shapes) const
	{
		std::lock_guard lock(mutex);
		stats = counts;
		std::tie(shapes...) = seen;
	}

private:
	mutable std::mutex mutex;
	// Guarded by `mutex`.
	TrackStats counts;
	std::tuple<std::vector<Shapes>...> seen;
};

// The tallies of a room's video (formats, sizes) and audio (sample rates with channels).
using VideoTally = TrackTally<int32_t, std::pair<int32_t, int32_t>>;
using AudioTally = TrackTally<std::pair<int32_t, int32_t>>;

} // namespace qxrtc_common
