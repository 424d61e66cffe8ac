/*
 * Wraps one libobs output and the service it publishes through, and hands the output's status
 * signals to a callback. The constructor builds both objects from the host options, then joins
 * them and subscribes. After that, start and stop act on the output alone, while statuses arrive
 * through the static handler on whichever thread emits the signal. The destructor undoes the
 * wiring before it drops the references.
 */
#include "publish_session.h"

#include "host_service.h"

namespace qxhost {
namespace {

constexpr const char *kStatusSignal = "on_qx_push_status";

} // namespace

PublishSession::PublishSession(const HostOptions &options, StatusHandler onStatus) : onStatus_(std::move(onStatus))
{
	obs_data_t *serviceSettings = obs_data_create();
	obs_data_set_string(serviceSettings, kHostServiceUrlSetting, options.url.c_str());
	obs_data_set_string(serviceSettings, kHostServiceKeySetting, options.key.c_str());
	service_ = obs_service_create(kHostServiceId, "qx-host-service", serviceSettings, nullptr);
	obs_data_release(serviceSettings);

	obs_data_t *outputSettings = obs_data_create();
	obs_data_set_string(outputSettings, "login_pin", options.loginPin.c_str());
	output_ = obs_output_create(kRtcOutputId, "qx-host-output", outputSettings, nullptr);
	obs_data_release(outputSettings);
	// Returning here leaves connected_ unset, so the destructor skips the disconnect and releases
	// only what was created.
	if (!ok()) {
		return;
	}

	obs_output_set_service(output_, service_);
	signal_handler_t *signals = obs_output_get_signal_handler(output_);
	// Subscribing before any start means that the first status of a run is not missed; `this`
	// comes back as the handler's `data`.
	signal_handler_connect(signals, kStatusSignal, &PublishSession::onPushStatus, this);
	connected_ = true;
}

PublishSession::~PublishSession()
{
	if (output_ != nullptr) {
		if (active()) {
			obs_output_stop(output_);
		}
		if (connected_) {
			// Disconnecting takes the signal handler's lock, which a signal in delivery
			// holds: no status reaches this object afterwards.
			signal_handler_disconnect(obs_output_get_signal_handler(output_), kStatusSignal,
						  &PublishSession::onPushStatus, this);
		}
		obs_output_release(output_);
	}
	if (service_ != nullptr) {
		obs_service_release(service_);
	}
}

bool PublishSession::start(std::string &error)
{
	if (obs_output_start(output_)) {
		return true;
	}
	const char *lastError = obs_output_get_last_error(output_);
	// A null or empty last error gives the fixed text, so a failed start always reports a reason.
	error = lastError != nullptr && *lastError != '\0' ? lastError : "the output refused to start";
	return false;
}

void PublishSession::stop()
{
	obs_output_stop(output_);
}

bool PublishSession::active() const
{
	return obs_output_active(output_);
}

void PublishSession::onPushStatus(void *data, calldata_t *params)
{
	auto *session = static_cast<PublishSession *>(data);
	PushStatus status;
	// calldata_int yields 0 when the signal carries no such parameter.
	status.status = calldata_int(params, "status");
	const char *conferenceId = calldata_string(params, "conferenceid");
	const char *liveId = calldata_string(params, "liveid");
	status.conferenceId = conferenceId != nullptr ? conferenceId : "";
	status.liveId = liveId != nullptr ? liveId : "";
	session->onStatus_(status);
}

} // namespace qxhost
