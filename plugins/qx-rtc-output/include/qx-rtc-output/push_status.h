#pragma once

// How the output `qx_rtc_output` tells a host application how publishing went: the signal,
// its call data and its values. The module emits it; a host application connects to it by
// this name and reads it with `readPushStatus`.
//
//   signal_handler_connect(obs_output_get_signal_handler(output), qx_push_status::kSignalName,
//                          onStatus, output);

#include <cstdint>
#include <string>

#include <callback/calldata.h>

namespace qx_push_status {

inline constexpr const char *kSignalName = "on_qx_push_status";
inline constexpr const char *kSignalDeclaration = "void on_qx_push_status(ptr output)";
// Declared beside it for host applications that connect to them; never emitted.
inline constexpr const char *kLinkStreamStatusDeclaration = "void on_qx_push_linkstream_status(ptr output)";
inline constexpr const char *kMediaEventDeclaration = "void on_qx_push_media_event(ptr output)";

// The call data's entries, in the order they are set: the status (an int), the room's
// conference id and the live id (strings).
inline constexpr const char *kStatusKey = "status";
inline constexpr const char *kConferenceIdKey = "conferenceid";
inline constexpr const char *kLiveIdKey = "liveid";

// The values of `kStatusKey`.
enum PushStatus : int64_t {
	kPublishing = 2,
	kFailed = 4,
};

// One signal as a host application reads it.
struct Report {
	int64_t status = 0;
	std::string conferenceId;
	std::string liveId;
};

inline Report readPushStatus(calldata_t *data)
{
	Report report;
	report.status = calldata_int(data, kStatusKey);
	const char *conferenceId = calldata_string(data, kConferenceIdKey);
	const char *liveId = calldata_string(data, kLiveIdKey);
	report.conferenceId = conferenceId ? conferenceId : "";
	report.liveId = liveId ? liveId : "";
	return report;
}

} // namespace qx_push_status
