#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <obs.h>

#include "pixel_format.h"
#include "publisher/qxrtc_publisher_listener.h"
#include "qx_base/line_budget.h"

class QXRtcPublisher;

// One instance of the output type `qx_rtc_output`: made by the host's `create`, destroyed by
// its `destroy`. At every start it reads its configuration afresh from the host (video size,
// rate and format, the setting `login_pin`, the attached service's URL and key), asks the
// host for audio as `kAudioConversion` says, begins data capture and starts its publisher,
// which it makes at the first start, keeps across stops and starts and deletes with itself.
// It holds one private source of the companion input type "qx-rtc-input" (when that type is
// registered) for as long as it lives, and tells the host application how publishing went
// with the signal of push_status.h (qx_push_status::kPublishing or kFailed, with the
// conference id and the live id). A status's conference id is the room of this start's run, or
// empty when the run failed before it had one: never an earlier start's room. Each status also
// goes to the host's log (INFO publishing,
// with the room; WARNING failed, with the step and why), and a failure becomes the output's
// last error, set before the signal so that its handlers can read it. A connection lost while
// publishing is a WARNING and the last error, its restoration an INFO line, neither a status;
// not restored in time, it fails with status 4 as a step does (step "connection"). Texts that
// came from outside (room ids, reasons) reach the log, the status and the last error redacted,
// on one line and bounded (qx_text::clean).
//
// Threads:
// - construction, `start`, `stop` and destruction on the host's control threads, one at a
//   time (the host stops an active output, and waits for its data capture to end, before it
//   starts it again or destroys it);
// - `onRawVideo` and `onRawAudio` on the host's video and audio threads while data capture
//   is on: no lock, no allocation, no copy of samples or pixels;
// - the listener operations on the publisher's worker thread; "on_qx_push_status" is
//   emitted there.
class RtcOutput final : public QxrtcPublisherListener {
public:
	// `output` is not owned; may be null (then nothing is read from the host).
	explicit RtcOutput(obs_output_t *output);
	~RtcOutput();
	RtcOutput(const RtcOutput &) = delete;
	RtcOutput &operator=(const RtcOutput &) = delete;

	// Configures from the host, begins data capture and starts publishing. False without an
	// attached service (nothing begun, no publisher made) or when the publisher refuses the
	// start (capture stays begun until `stop`). A start while data capture is on (a start of
	// an active output, or one after a refused start without a stop) is refused: false, with
	// nothing read or changed, since the media threads read the media parameters meanwhile.
	bool start();
	// Ends data capture, then stops the publisher (the room is left later).
	void stop();

	// The host's frames, forwarded to the publisher as frame records pointing into them.
	void onRawVideo(video_data *frame);
	void onRawAudio(audio_data *frames);

	// QxrtcPublisherListener
	void onRoomCreated(const std::string &conferenceId) override;
	void onPublishResult(int32_t code, const std::string &conferenceId, const std::string &detail) override;
	void onReservedA() override;
	void onReservedB() override;
	void onLog(const std::string &message) override;
	void onConnectionInterrupted(const std::string &room) override;
	void onConnectionRestored(const std::string &room) override;

private:
	// What the output asks of the host's audio (48000 Hz, 16-bit, stereo), and so what every
	// audio record carries.
	static constexpr audio_convert_info kAudioConversion{
	    .samples_per_sec = 48000,
	    .format = AUDIO_FORMAT_16BIT,
	    .speakers = SPEAKERS_STEREO,
	};
	// The host's block of frames per raw audio call.
	static constexpr int32_t kAudioSamplesPerCall = 1024;

	// The instance: its configuration from the host, its companion source.
	bool configureFromHost();
	void ensureCompanionSource();
	void releaseCompanionSource();

	// Its status reports.
	void declareSignals();
	void emitPushStatus(int64_t status);
	// Tells the host's log and the output's last error why publishing failed, secrets redacted.
	void reportFailure(int32_t code, const std::string &detail);

	obs_output_t *output;
	// Data capture was begun by a start and not yet ended by a stop; the control threads'.
	bool capturing = false;
	// Written by `start` before data capture begins, read by the media callbacks.
	uint32_t width = 0;
	uint32_t height = 0;
	int32_t fps = 0;
	PixelFormat pixelFormat = PixelFormat::kNone;
	std::string loginPin;

	// Written by `start` on a host thread, read by the status reports on the publisher's
	// worker: only under `idMutex`. The last three are kept out of every report.
	std::mutex idMutex;
	std::string liveId;
	std::string conferenceId;
	std::string serviceAddress;
	std::string keyQuery;
	std::string clientToken;

	// The host's lines about interruptions and restorations, which a flapping connection (or a
	// server that says so) could otherwise write without end. The publisher's worker only.
	qx_text::LineBudget connectionLines;

	std::mutex sourceMutex;
	obs_source_t *companionSource = nullptr;

	std::unique_ptr<QXRtcPublisher> publisher;
};
