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

#include "harness/log_capture.h"

// What the tests use to drive a `qx_rtc_output` and watch it from the host's side.

namespace qxmoduletest {

using qxharness::kDefaultWaitBound;

// One emitted "on_qx_push_status", read the way a host application reads it, plus the raw
// entries of its call data (name and stored size, in order).
struct PushStatus {
	long long status = 0;
	std::string conferenceId;
	std::string liveId;
	std::vector<std::pair<std::string, std::size_t>> entries;
};

// A `qx_rtc_output` with a test service attached (unless `url` and `key` are both null),
// the setting `login_pin` when given, and a handler on "on_qx_push_status". Stops (and waits
// for its capture to end) and releases everything at destruction.
class TestOutput {
public:
	struct Options {
		std::optional<std::string> loginPin;
		bool attachService = true;
		std::optional<std::string> url = "rtc://room.example/";
		std::optional<std::string> key = "abc?token=1";
	};

	TestOutput();
	explicit TestOutput(const Options &options);
	~TestOutput();
	TestOutput(const TestOutput &) = delete;
	TestOutput &operator=(const TestOutput &) = delete;

	obs_output_t *get() const { return output; }
	obs_service_t *service() const { return attached; }

	bool start();
	// obs_output_stop, then waits until the host has ended data capture ("deactivate").
	void stop();

	std::vector<PushStatus> statuses() const;
	// Waits until at least `count` statuses have been emitted; false at the bound.
	bool waitForStatuses(std::size_t count, std::chrono::milliseconds bound = kDefaultWaitBound) const;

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
// of one mix one after the other on one thread.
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

} // namespace qxmoduletest
