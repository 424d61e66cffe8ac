#pragma once

#include "host_options.h"

#include "qx-rtc-output/output_type.h"
#include "qx-rtc-output/push_status.h"

#include <obs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace qxhost {

// One qx_rtc_output with its service attached and the host connected to its status signal
// (qx_push_status::kSignalName).
//
// Needs a started libobs with the qx-rtc-output module loaded and the host's service type
// registered (registerHostService). Start and stop come from one thread; `onStatus` is
// called on whatever thread the output signals from (the publisher's worker), so it must be
// thread-safe. No status is reported after the destructor has returned.
class PublishSession {
public:
	using StatusHandler = std::function<void(const qx_push_status::Report &)>;

	// Creates the service from the options' URL and key and the output with the setting
	// `login_pin`. `ok()` tells whether libobs made both.
	PublishSession(const HostOptions &options, StatusHandler onStatus);
	~PublishSession();

	PublishSession(const PublishSession &) = delete;
	PublishSession &operator=(const PublishSession &) = delete;

	bool ok() const { return rtcOutput != nullptr && service != nullptr; }
	obs_output_t *output() const { return rtcOutput; }

	// obs_output_start; on false, `error` holds what libobs said (or a generic text).
	bool start(std::string &error);
	// obs_output_stop: returns once the output's stop has run.
	void stop();
	// Whether the output is active (started and not stopped).
	bool active() const;
	// How many times the output began to take data from libobs (its "activate" signal).
	// libobs counts the frames it hands the output (obs_output_get_total_frames) from the
	// last of these.
	uint64_t captures() const { return captureCount.load(); }

private:
	static void onPushStatus(void *data, calldata_t *params);
	static void onActivate(void *data, calldata_t *params);

	StatusHandler statusHandler;
	obs_service_t *service = nullptr;
	obs_output_t *rtcOutput = nullptr;
	bool connected = false;
	std::atomic<uint64_t> captureCount{0};
};

} // namespace qxhost
