#pragma once

// A real libobs with the module under test loaded from the build tree, the host's URL/key
// service type registered and the loopback client library behind the module: one per test
// program, started at first use on the main thread and stopped after the last test. The
// process works in the host's temporary folder, so the library's "./media.log" lands there.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <obs.h>

#include "harness/obs_host.h"

namespace qxfaults {

qxharness::ObsHost &host();

// The module's lines at or after `from`: every line at the three levels the module writes,
// as "<level> <text>".
std::vector<std::string> moduleLines(std::size_t from);

// The library's log file ("./media.log" in the working folder), as it is now.
std::string libraryLogFile();

// One emitted "on_qx_push_status", as a host application reads it.
struct PushStatus {
	long long status = 0;
	std::string conferenceId;
	std::string liveId;
};

// A `qx_rtc_output` made as a host application makes one, with a URL/key service attached
// unless told otherwise, and a handler on "on_qx_push_status". Stopped (waiting for its
// capture to end) and released at destruction.
class HostOutput {
public:
	enum class Pin { kAbsent, kString, kNumber };
	struct Options {
		bool attachService = true;
		std::optional<std::string> url = std::string("rtc://faults.example/");
		std::optional<std::string> key = std::string("live?token");
		bool withSettings = true;
		Pin pin = Pin::kString;
		std::string loginPin = "1234";
	};

	HostOutput();
	explicit HostOutput(const Options &options);
	~HostOutput();
	HostOutput(const HostOutput &) = delete;
	HostOutput &operator=(const HostOutput &) = delete;

	obs_output_t *get() const { return output; }

	bool start();
	// obs_output_stop, then waits until the host has ended data capture.
	void stop();

	std::size_t statusCount() const;
	// The status at index `seen`, once it has been emitted; nothing when the bound passed.
	std::optional<PushStatus> waitForStatus(std::size_t seen,
						std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

private:
	static void onStatus(void *param, calldata_t *data);
	static void onDeactivate(void *param, calldata_t *data);

	obs_output_t *output = nullptr;
	obs_service_t *service = nullptr;
	mutable std::mutex mutex;
	mutable std::condition_variable changed;
	std::vector<PushStatus> statuses;
	int deactivations = 0;
	bool started = false;
};

// Counts the frames and audio blocks that the host's mixes hand to raw callbacks, so that a
// test can wait until media has gone past the output as well: libobs calls the raw
// callbacks of one mix one after another on one thread.
class HostMedia {
public:
	HostMedia();
	~HostMedia();
	HostMedia(const HostMedia &) = delete;
	HostMedia &operator=(const HostMedia &) = delete;

	// Waits until `more` further video frames and audio blocks each have passed, from now.
	bool waitForMore(std::size_t more, std::chrono::milliseconds bound = std::chrono::seconds(30));

	// Waits, frame by frame, until `reached` holds; false when it did not within `bound`.
	// libobs holds an output's first audio back until it lines up with video, so what an
	// output has received is known only by looking.
	template <class Condition>
	bool waitUntil(Condition reached, std::chrono::milliseconds bound = std::chrono::seconds(30))
	{
		const auto end = std::chrono::steady_clock::now() + bound;
		while (!reached()) {
			if (std::chrono::steady_clock::now() > end || !waitForMore(1, bound)) {
				return false;
			}
		}
		return true;
	}

private:
	static void onVideo(void *param, video_data *frame);
	static void onAudio(void *param, size_t mix, audio_data *frames);

	std::mutex mutex;
	std::condition_variable changed;
	std::size_t video = 0;
	std::size_t audio = 0;
};

} // namespace qxfaults
