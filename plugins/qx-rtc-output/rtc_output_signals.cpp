// The publisher's reports to the output, and the signals through which the output passes
// them on to the host application.

#include "rtc_output.h"

#include <string>
#include <string_view>

void RtcOutput::declareSignals()
{
	signal_handler_t *signals = output ? obs_output_get_signal_handler(output) : nullptr;
	if (!signals) {
		return;
	}
	signal_handler_add(signals, "void on_qx_push_status(ptr output)");
	// Declared for host applications that connect to them; nothing emits them.
	signal_handler_add(signals, "void on_qx_push_linkstream_status(ptr output)");
	signal_handler_add(signals, "void on_qx_push_media_event(ptr output)");
}

void RtcOutput::onRoomCreated(const std::string &) {}

void RtcOutput::onPublishResult(int32_t code, const std::string &resultConferenceId, const std::string &detail)
{
	if (code == 0) {
		{
			std::lock_guard lock(idMutex);
			if (&resultConferenceId != &conferenceId) {
				conferenceId = resultConferenceId;
			}
		}
		logPushStatus(code, detail);
		emitPushStatus(2);
	} else {
		logPushStatus(code, detail);
		emitPushStatus(4);
	}
}

namespace {

const char *failedStep(int32_t code)
{
	switch (code) {
	case 1:
		return "login";
	case 2:
		return "room creation";
	case 3:
		return "join";
	default:
		return "publishing";
	}
}

void redact(std::string &text, const std::string &secret)
{
	static constexpr std::string_view kMark = "<redacted>";
	if (secret.empty()) {
		return;
	}
	for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
		text.replace(at, secret.size(), kMark);
	}
}

} // namespace

void RtcOutput::logPushStatus(int32_t code, const std::string &detail)
{
	std::string room;
	std::string why = detail.empty() ? std::string("no reason given") : detail;
	{
		std::lock_guard lock(idMutex);
		room = conferenceId;
		// The library's message is outside text: it must not carry a secret into the log.
		redact(why, serviceAddress);
		redact(why, clientToken);
		redact(why, keyQuery);
	}
	if (code == 0) {
		blog(LOG_INFO, "rtc-output publishing in room %s", room.c_str());
		return;
	}
	const std::string error = std::string(failedStep(code)) + " failed: " + why;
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

void RtcOutput::emitPushStatus(int32_t status)
{
	calldata_t data{};
	calldata_set_int(&data, "status", status);
	{
		// Copied in under the lock; the handlers run after it is let go, so that one may
		// call back into this output.
		std::lock_guard lock(idMutex);
		calldata_set_string(&data, "conferenceid", conferenceId.c_str());
		calldata_set_string(&data, "liveid", liveId.c_str());
	}
	signal_handler_t *signals = output ? obs_output_get_signal_handler(output) : nullptr;
	if (signals) {
		signal_handler_signal(signals, "on_qx_push_status", &data);
	}
	calldata_free(&data);
}
