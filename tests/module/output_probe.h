#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <obs.h>

#include "headless/log_capture.h"
#include "qx-rtc-output/push_status.h"
#include "qxrtc_loopback/loopback_control.h"
#include "test_types.h"

// What the tests use to drive a `qx_rtc_output` and watch it from the host's side.

namespace qxmoduletest {

using qxrtc_loopback::kDefaultWaitBound;

// One emitted status signal, read the way a host application reads it (`readPushStatus`),
// plus the raw entries of its call data (name and stored size, in order) and the output's
// last error as the handler saw it ("" when there is none).
struct PushStatus : qx_push_status::Report {
	std::vector<std::pair<std::string, std::size_t>> entries;
	std::string lastError;
};

// A service type with a URL and a key from two string settings.
struct ServiceType {
	const char *id;
	const char *urlSetting;
	const char *keySetting;
};
inline constexpr ServiceType kTestService{kTestServiceId, "url", "key"};

// A `qx_rtc_output` with a service attached (unless told otherwise), the setting `login_pin`
// when given, and a handler on the status signal. Stops (and waits for its capture to end)
// and releases everything at destruction.
//
// Needs a started libobs with qx-rtc-output loaded and the service type registered. Made,
// started, stopped and destroyed on one thread; the status accessors may be called from any.
class TestOutput {
public:
	struct Options {
		std::optional<std::string> loginPin;
		bool attachService = true;
		// Each left out of the service's settings when null.
		std::optional<std::string> url = "rtc://room.example/";
		std::optional<std::string> key = "abc?token=1";
		// `login_pin` stored as a number, which the output does not read as a pin.
		std::optional<long long> numericLoginPin = std::nullopt;
		// False: the output is made with no settings object at all (and so without a pin).
		bool withSettings = true;
		ServiceType serviceType = kTestService;
	};

	TestOutput();
	explicit TestOutput(const Options &options);
	~TestOutput();
	TestOutput(const TestOutput &) = delete;
	TestOutput &operator=(const TestOutput &) = delete;

	obs_output_t *get() const { return output; }
	obs_service_t *service() const { return attached; }

	bool start();
	// When the output is active: obs_output_stop, then waits until the host reports it
	// inactive, that is until data capture has ended.
	void stop();

	std::vector<PushStatus> statuses() const;
	std::size_t statusCount() const;
	// Waits until at least `count` statuses have been emitted; false at the bound.
	bool waitForStatuses(std::size_t count, std::chrono::milliseconds bound = kDefaultWaitBound) const;
	// The status at `index`, once it has been emitted; nothing when the bound passed first.
	std::optional<PushStatus> waitForStatus(std::size_t index,
						std::chrono::milliseconds bound = kDefaultWaitBound) const;

private:
	static void onStatus(void *param, calldata_t *data);
	static void onDeactivate(void *param, calldata_t *data);
	static void onTick(void *param, video_data *frame);

	obs_output_t *output = nullptr;
	obs_service_t *attached = nullptr;
	mutable std::mutex mutex;
	mutable std::condition_variable changed;
	std::vector<PushStatus> received;
};

// Counts what the host's video and audio mixes hand to raw callbacks of the same formats
// as the output's (video as mixed; audio converted to 48000 Hz 16-bit stereo), so that a
// test can wait for frames to have gone past the output too: libobs calls the raw callbacks
// of one mix one after the other on one thread. Needs a started libobs.
class HostFrames {
public:
	HostFrames();
	~HostFrames();
	HostFrames(const HostFrames &) = delete;
	HostFrames &operator=(const HostFrames &) = delete;

	struct Counts {
		std::size_t video = 0;
		std::size_t audio = 0;
	};
	Counts counts() const;
	// Waits until `more` further video frames and audio blocks each have passed, from now.
	bool waitForMore(std::size_t more, std::chrono::milliseconds bound = kDefaultWaitBound) const;

	// Waits, frame by frame, until `reached` holds; false when it did not within `bound`.
	// libobs holds an output's first audio back until it lines up with video, so what an
	// output has received is known only by looking.
	template <class Condition>
	bool waitUntil(Condition reached, std::chrono::milliseconds bound = kDefaultWaitBound) const
	{
		const auto end = std::chrono::steady_clock::now() + bound;
		while (!reached()) {
			if (std::chrono::steady_clock::now() > end || !waitForMore(1, bound)) {
				return false;
			}
		}
		return true;
	}

	std::set<uint64_t> videoTimestamps() const;
	std::set<uint64_t> audioTimestamps() const;
	std::set<uint32_t> audioFramesPerCall() const;

private:
	static void onVideo(void *param, video_data *frame);
	static void onAudio(void *param, size_t mix, audio_data *frames);

	mutable std::mutex mutex;
	mutable std::condition_variable changed;
	Counts seen;
	std::set<uint64_t> videoTimes;
	std::set<uint64_t> audioTimes;
	std::set<uint32_t> framesPerCall;
};

// The lines at or after `from` written at the module's three levels, as "<level> <text>",
// without libobs's own lines.
std::vector<std::string> moduleLines(std::size_t from);

// Whether the publisher has logged (in the client library's log) that it left `room`: the
// last thing a run does, so that no status of that run can follow.
bool publisherLeft(const std::string &room);

// How many of the host's lines at or after `from` are exactly `text` at `level`.
std::size_t countLines(int level, const std::string &text, std::size_t from);

// The host's log lines at or after `from` that contain `part`, as "<level> <text>".
std::vector<std::string> linesContaining(const std::string &part, std::size_t from);

} // namespace qxmoduletest
