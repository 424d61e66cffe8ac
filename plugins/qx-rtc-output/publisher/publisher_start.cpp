#include <string>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "publisher/client_observer.h"
#include "publisher/qx_rtc_publisher.h"
#include "publisher/settings.h"

bool QXRtcPublisher::start(const std::string &newLoginPin, const std::string &newClientToken,
			   const std::string &newLiveId, const std::string &newServiceAddress)
{
	if (!ioService) {
		return false;
	}
	auto body = [this, pin = newLoginPin, token = newClientToken, live = newLiveId, address = newServiceAddress] {
		return startOnWorker(pin, token, live, address);
	};
	return ioService->invoke(kelp::FunctionView<bool()>(body));
}

bool QXRtcPublisher::startOnWorker(const std::string &newLoginPin, const std::string &newClientToken,
				   const std::string &newLiveId, const std::string &newServiceAddress)
{
	qxrtc::IRtcClient *current = client();
	if (!current) {
		return false;
	}
	if (width == 0 || height == 0 || fps == 0 || audioSampleRate == 0 || audioChannels == 0) {
		writeLog(3, "start publish error parameters: " + std::to_string(width) + " " + std::to_string(height) +
				" " + std::to_string(fps) + " " + std::to_string(audioSampleRate) + " " +
				std::to_string(audioChannels));
		return false;
	}

	loginPin = newLoginPin;
	liveId = newLiveId;
	userId = liveId + "_" +
		 (loginPin.empty() ? settingFromEnvironment(kDefaultLoginPinVariable, kDefaultLoginPin) : loginPin);
	clientToken = newClientToken;
	serviceAddress = newServiceAddress;

	const qxrtc::RtcClientConfig config{
	    static_cast<qxrtc::IRtcClientObserver *>(this),
	    "demo5",
	    settingFromEnvironment(kServerHostVariable, kDefaultServerHost),
	    2000,
	    "no-tls",
	    "obs_win",
	    0,
	    "./media.log",
	    1073741824,
	};
	const int32_t result = client_observer::initialize(*current, config);
	if (result != 0) {
		writeLog(3, "RtcSdkClient initialize error :" + std::to_string(result));
		return false;
	}

	dispatchEvent(PublishEvent_Login, nullptr);
	return true;
}
