// The output's status reports: what the publisher tells it, passed on to the host application
// as the status signal, to the host's log, and for a failure or a lost connection as the
// output's last error.

#include "rtc_output.h"

#include <string>
#include <string_view>

#include "publisher/secret_redaction.h"
#include "qx-rtc-output/push_status.h"
#include "qx_base/clean_text.h"

namespace {

const char *failedStep(int32_t code)
{
	switch (code) {
	case PublishResult_Login_Failed:
		return "login";
	case PublishResult_Create_Room_Failed:
		return "room creation";
	case PublishResult_Join_Room_Failed:
		return "join";
	case PublishResult_Connection_Lost:
		return "connection";
	default:
		return "publishing";
	}
}

// The longest reason in the log and the last error, in bytes.
constexpr std::size_t kReasonBytes = 1024;

} // namespace

void RtcOutput::declareSignals()
{
	signal_handler_t *signals = output ? obs_output_get_signal_handler(output) : nullptr;
	if (!signals) {
		return;
	}
	signal_handler_add(signals, qx_push_status::kSignalDeclaration);
	signal_handler_add(signals, qx_push_status::kLinkStreamStatusDeclaration);
	signal_handler_add(signals, qx_push_status::kMediaEventDeclaration);
}

void RtcOutput::onRoomCreated(const std::string &) {}

void RtcOutput::onPublishResult(int32_t code, const std::string &resultConferenceId, const std::string &detail)
{
	// Failures too carry the run's own room (or none), never one of an earlier start.
	std::string room;
	{
		std::lock_guard lock(idMutex);
		if (&resultConferenceId != &conferenceId) {
			conferenceId = qx_text::clean(resultConferenceId);
		}
		room = conferenceId;
	}
	if (code != PublishResult_Publishing) {
		reportFailure(code, detail);
		emitPushStatus(qx_push_status::kFailed);
		return;
	}
	blog(LOG_INFO, "rtc-output publishing in room %s", room.c_str());
	emitPushStatus(qx_push_status::kPublishing);
}

void RtcOutput::reportFailure(int32_t code, const std::string &detail)
{
	std::string why = detail.empty() ? std::string("no reason given") : detail;
	{
		std::lock_guard lock(idMutex);
		// The library's message is outside text: it must not carry a secret into the log.
		redactSecrets(why, {serviceAddress, clientToken, keyQuery});
	}
	const std::string error = std::string(failedStep(code)) + " failed: " + qx_text::clean(why, kReasonBytes);
	blog(LOG_WARNING, "rtc-output %s", error.c_str());
	if (output) {
		obs_output_set_last_error(output, error.c_str());
	}
}

void RtcOutput::onReservedA() {}

void RtcOutput::onReservedB() {}

void RtcOutput::onLog(const std::string &message)
{
	blog(LOG_INFO, "RTC_PUBLISHER:%s", message.c_str());
}

void RtcOutput::onConnectionInterrupted(const std::string &room)
{
	// Kept after a restoration: it still tells what happened to the run. Set before the line,
	// so that whoever has seen the line finds it.
	const std::string error = "connection interrupted in room " + qx_text::clean(room);
	if (output) {
		obs_output_set_last_error(output, error.c_str());
	}
	if (std::string line = "rtc-output " + error; connectionLines.admit(line)) {
		blog(LOG_WARNING, "%s", line.c_str());
	}
}

void RtcOutput::onConnectionRestored(const std::string &room)
{
	if (std::string line = "rtc-output connection restored in room " + qx_text::clean(room);
	    connectionLines.admit(line)) {
		blog(LOG_INFO, "%s", line.c_str());
	}
}

void RtcOutput::emitPushStatus(int64_t status)
{
	calldata_t data{};
	calldata_set_int(&data, qx_push_status::kStatusKey, status);
	{
		// Copied in under the lock; the handlers run after it is let go, so that one may
		// call back into this output.
		std::lock_guard lock(idMutex);
		calldata_set_string(&data, qx_push_status::kConferenceIdKey, conferenceId.c_str());
		calldata_set_string(&data, qx_push_status::kLiveIdKey, liveId.c_str());
	}
	signal_handler_t *signals = output ? obs_output_get_signal_handler(output) : nullptr;
	if (signals) {
		signal_handler_signal(signals, qx_push_status::kSignalName, &data);
	}
	calldata_free(&data);
}
