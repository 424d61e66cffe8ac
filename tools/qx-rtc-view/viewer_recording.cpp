/*
 * Counts the frames it is given and, when there is a directory, offers them to a recording as
 * well. Each frame goes to the recording first, and the outcome of that offer goes into the
 * track's tally, from which stats() and the closing summary are built.
 */
#include "viewer_recording.h"

#include <algorithm>
#include <filesystem>

#include "qxrtc_common/room_summary.h"

namespace qxview {

ViewerRecording::ViewerRecording(const std::string &targetDirectory, const std::string &recordedRoom)
    : directory(targetDirectory), roomId(recordedRoom)
{
	// Without a directory both pointers stay null, and the methods below test for that.
	if (!directory.empty()) {
		recorder = std::make_unique<qxrtc_common::Recorder>();
		recording = recorder->open(directory, roomId);
	}
}

ViewerRecording::~ViewerRecording()
{
	// Does nothing if finish() was already called.
	finish();
}

void ViewerRecording::addVideo(const RtcVideoFrame &frame)
{
	const auto offer =
	    recording ? recording->offerVideo(frame) : qxrtc_common::RoomRecording::Offer::kNotRecording;
	videoTally.accept(frame.timestamp, offer, frame.format, {frame.width, frame.height});
}

void ViewerRecording::addAudio(const RtcAudioFrame &frame)
{
	const auto offer =
	    recording ? recording->offerAudio(frame) : qxrtc_common::RoomRecording::Offer::kNotRecording;
	audioTally.accept(frame.timestamp, offer, {frame.sampleRate, frame.channels});
}

qxrtc_common::MediaStats ViewerRecording::stats() const
{
	qxrtc_common::MediaStats stats;
	videoTally.read(stats.video, stats.videoFormats, stats.videoSizes);
	audioTally.read(stats.audio, stats.audioFormats);
	return stats;
}

std::vector<std::string> ViewerRecording::finish()
{
	std::vector<std::string> files;
	if (!recorder) {
		return files;
	}
	// The summary callback reads the tallies when close() invokes it, not when it is passed.
	recorder->close({recording},
			[this](const std::string &id) { return qxrtc_common::roomSummary(id, stats()); });
	// Marks the recording as finished: another finish() returns an empty list.
	recorder.reset();
	for (const char *extension : {".y4m", ".wav", ".png", ".json"}) {
		// The extension is appended, not replaced, so room "a.b" gives "a.b.wav".
		const std::filesystem::path file = std::filesystem::absolute(directory) / (roomId + extension);
		std::error_code error;
		// The overload with an error code does not throw on a file system error; such a file is
		// left out.
		if (std::filesystem::exists(file, error)) {
			files.push_back(file.string());
		}
	}
	std::sort(files.begin(), files.end());
	return files;
}

} // namespace qxview
