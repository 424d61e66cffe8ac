// The publisher's reports to the output, and the signals through which the output passes
// them on to the host application.

#include "rtc_output.h"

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

void RtcOutput::onPublishResult(int32_t code, const std::string &resultConferenceId, const std::string &)
{
	if (code == 0) {
		{
			std::lock_guard lock(idMutex);
			if (&resultConferenceId != &conferenceId) {
				conferenceId = resultConferenceId;
			}
		}
		emitPushStatus(2);
	} else {
		emitPushStatus(4);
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
