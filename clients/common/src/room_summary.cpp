#include "qxrtc_common/room_summary.h"

#include <nlohmann/json.hpp>

namespace qxrtc_common {
namespace {

constexpr const char *kRejectReasonNames[kRejectReasonCount] = {
    "null-record", "bad-format", "bad-size", "null-plane", "short-stride", "bad-sample-shape",
};

nlohmann::json trackJson(const TrackStats &track)
{
	nlohmann::json rejectedBy = nlohmann::json::object();
	for (int i = 0; i < kRejectReasonCount; ++i) {
		rejectedBy[kRejectReasonNames[i]] = track.rejectedBy[static_cast<size_t>(i)];
	}
	return {{"accepted", track.accepted},
		{"rejected", track.rejected},
		{"rejectedBy", rejectedBy},
		{"firstTimestamp", track.firstTimestamp},
		{"lastTimestamp", track.lastTimestamp},
		{"recorded", track.recorded},
		{"droppedFromRecording", track.droppedFromRecording}};
}

} // namespace

std::string roomSummary(const std::string &roomId, const MediaStats &stats)
{
	nlohmann::json sizes = nlohmann::json::array();
	for (const auto &[width, height] : stats.videoSizes) {
		sizes.push_back({width, height});
	}
	nlohmann::json audioFormats = nlohmann::json::array();
	for (const auto &[rate, channels] : stats.audioFormats) {
		audioFormats.push_back({{"sampleRate", rate}, {"channels", channels}});
	}
	nlohmann::json video = trackJson(stats.video);
	video["formats"] = stats.videoFormats;
	video["sizes"] = sizes;
	nlohmann::json audio = trackJson(stats.audio);
	audio["formats"] = audioFormats;
	const nlohmann::json summary = {{"room", roomId}, {"video", video}, {"audio", audio}};
	return summary.dump(2);
}

} // namespace qxrtc_common
