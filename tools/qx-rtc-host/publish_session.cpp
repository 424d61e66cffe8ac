/*
 * Joins one libobs output to a service and turns two of the output's signals into a callback and a
 * counter. The constructor creates both objects and connects the signals, which it does only when
 * both exist. After that the caller drives the output through start and stop, which need ok() to
 * be true. The destructor undoes the steps: stop, disconnect, then release.
 */
#include "publish_session.h"

#include "host_service.h"

#include <utility>

namespace qxhost {
namespace {

// libobs's own signal of an output that begins to take data.
constexpr const char *kActivateSignal = "activate";

} // namespace

PublishSession::PublishSession(const HostOptions &options, StatusHandler onStatus) : statusHandler(std::move(onStatus))
{
	obs_data_t *serviceSettings = obs_data_create();
	obs_data_set_string(serviceSettings, kHostServiceUrlSetting, options.url.c_str());
	obs_data_set_string(serviceSettings, kHostServiceKeySetting, options.key.c_str());
	service = obs_service_create(kHostServiceId, "qx-host-service", serviceSettings, nullptr);
	// Drops this function's own reference; the service holds on to the settings it needs.
	obs_data_release(serviceSettings);

	obs_data_t *outputSettings = obs_data_create();
	obs_data_set_string(outputSettings, qx_rtc_output::kLoginPinSetting, options.loginPin.c_str());
	rtcOutput = obs_output_create(qx_rtc_output::kOutputId, "qx-host-output", outputSettings, nullptr);
	obs_data_release(outputSettings);
	// With one of the two missing, nothing is connected, and the destructor releases whichever was
	// made.
	if (!ok()) {
		return;
	}

	obs_output_set_service(rtcOutput, service);
	// Connected before any start, so the first activation is counted too. libobs keeps the raw
	// `this` pointer, so the object must stay at its address until the destructor disconnects it.
	signal_handler_t *signals = obs_output_get_signal_handler(rtcOutput);
	signal_handler_connect(signals, qx_push_status::kSignalName, &PublishSession::onPushStatus, this);
	signal_handler_connect(signals, kActivateSignal, &PublishSession::onActivate, this);
	connected = true;
}

PublishSession::~PublishSession()
{
	if (rtcOutput != nullptr) {
		if (active()) {
			// Stopping comes before disconnecting, so a status signalled during the stop still
			// reaches the handler.
			obs_output_stop(rtcOutput);
		}
		if (connected) {
			// Disconnecting takes the signal handler's lock, which a signal in delivery
			// holds: no status reaches this object afterwards.
			signal_handler_t *signals = obs_output_get_signal_handler(rtcOutput);
			signal_handler_disconnect(signals, qx_push_status::kSignalName, &PublishSession::onPushStatus,
						  this);
			signal_handler_disconnect(signals, kActivateSignal, &PublishSession::onActivate, this);
		}
		// The output goes before the service because it still refers to it.
		obs_output_release(rtcOutput);
	}
	if (service != nullptr) {
		obs_service_release(service);
	}
}

bool PublishSession::start(std::string &error)
{
	if (obs_output_start(rtcOutput)) {
		return true;
	}
	const char *lastError = obs_output_get_last_error(rtcOutput);
	// A null and an empty text both get the fallback, so a failed start never leaves a blank
	// error. On success `error` is left untouched.
	error = lastError != nullptr && *lastError != '\0' ? lastError : "the output refused to start";
	return false;
}

void PublishSession::stop()
{
	obs_output_stop(rtcOutput);
}

bool PublishSession::active() const
{
	return obs_output_active(rtcOutput);
}

void PublishSession::onPushStatus(void *data, calldata_t *params)
{
	// The handler runs directly on the signalling thread, so a slow one holds up that thread.
	static_cast<PublishSession *>(data)->statusHandler(qx_push_status::readPushStatus(params));
}

void PublishSession::onActivate(void *data, calldata_t *)
{
	++static_cast<PublishSession *>(data)->captureCount;
}

} // namespace qxhost
