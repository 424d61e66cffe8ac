#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxrtc/media_frames.h"
#include "qxrtc_common/media_stats.h"
#include "qxrtc_common/recorder.h"
#include "qxrtc_common/track_tally.h"

namespace qxview {

// What the viewer received of a room: counted as the loopback counts what is pushed into a
// room, and recorded into the same files when a directory is given. Frames arrive on
// GStreamer's streaming threads, one thread per track.
class ViewerRecording {
public:
	// Opens the files now when `directory` is not empty.
	ViewerRecording(const std::string &directory, const std::string &roomId);
	~ViewerRecording();
	ViewerRecording(const ViewerRecording &) = delete;
	ViewerRecording &operator=(const ViewerRecording &) = delete;

	// A decoded frame (I420) and block (s16, 48000 Hz, stereo), timestamps from the first
	// of their track.
	void addVideo(const RtcVideoFrame &frame);
	void addAudio(const RtcAudioFrame &frame);

	qxrtc_common::MediaStats stats() const;

	// Writes what is queued and makes the files final, with the summary; later frames are
	// counted, not recorded. Returns the files, sorted.
	std::vector<std::string> finish();

private:
	const std::string directory;
	const std::string roomId;
	std::unique_ptr<qxrtc_common::Recorder> recorder;
	std::shared_ptr<qxrtc_common::RoomRecording> recording;
	qxrtc_common::VideoTally videoTally;
	qxrtc_common::AudioTally audioTally;
};

} // namespace qxview
