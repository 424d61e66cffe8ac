/*
 * Takes a start request to the worker, checks and stores its parameters, and decides whether the
 * run begins now, waits or is refused. A run needs the client's turn before it may initialize the
 * client and log in; if the turn is taken, the grant resumes it later. A start that arrives while
 * an earlier run is ending sets startWaiting, and resumeWaitingStart begins it once the state is
 * at rest.
 */
#include <string>

#include "kelp/function_view.h"
#include "kelp/io_service.h"
#include "publisher/client_observer.h"
#include "publisher/client_turn.h"
#include "publisher/qx_rtc_publisher.h"
#include "publisher/settings.h"

// Returns what startOnWorker returned. True does not mean that publishing has begun: that is told
// later through onPublishResult.
bool QXRtcPublisher::start(const std::string &newLoginPin, const std::string &newClientToken,
			   const std::string &newLiveId, const std::string &newServiceAddress)
{
	if (!ioService) {
		return false;
	}
	auto body = [this, media = configuredMedia, pin = newLoginPin, token = newClientToken, live = newLiveId,
		     address = newServiceAddress] { return startOnWorker(media, pin, token, live, address); };
	return ioService->invoke(kelp::FunctionView<bool()>(body));
}

bool QXRtcPublisher::startOnWorker(const MediaParameters &newMedia, const std::string &newLoginPin,
				   const std::string &newClientToken, const std::string &newLiveId,
				   const std::string &newServiceAddress)
{
	if (!client()) {
		return false;
	}
	// Checked before any field is overwritten, so a refused start leaves the stored settings as
	// they were.
	if (newMedia.width == 0 || newMedia.height == 0 || newMedia.fps == 0 || newMedia.audioSampleRate == 0 ||
	    newMedia.audioChannels == 0) {
		writeLog(3, "start publish error parameters: " + std::to_string(newMedia.width) + " " +
				std::to_string(newMedia.height) + " " + std::to_string(newMedia.fps) + " " +
				std::to_string(newMedia.audioSampleRate) + " " +
				std::to_string(newMedia.audioChannels));
		return false;
	}

	media = newMedia;
	loginPin = newLoginPin;
	liveId = newLiveId;
	// "live7" with pin "42" gives "live7_42". An empty pin falls back to the setting here, but
	// loginPin itself stays empty, and so the room keeps the plain liveId.
	userId = liveId + "_" +
		 (loginPin.empty() ? settingFromEnvironment(kDefaultLoginPinVariable, kDefaultLoginPin) : loginPin);
	clientToken = newClientToken;
	serviceAddress = newServiceAddress;
	stepTimeoutMs = stepTimeoutFromEnvironment();

	if (waitingForTurn) {
		return true; // the waiting start, with what this one gave
	}
	if (atRest()) {
		return beginRun(true);
	}
	switch (state) {
	case PublisherState_Join_Room_Failed:
		// The room whose join failed may yet have been joined: leave it before the next run.
		startWaiting = true;
		dispatchEvent(PublishEvent_Leave_Room, nullptr);
		return true;
	case PublisherState_Leave_Room_Process:
		startWaiting = true;
		return true;
	default:
		if (stopRequested) {
			startWaiting = true;
			return true;
		}
		// A run in flight, not stopped: it goes on, and refuses this one.
		dispatchEvent(PublishEvent_Login, nullptr);
		return true;
	}
}

bool QXRtcPublisher::beginRun(bool atStart)
{
	// Cleared first, or resumeWaitingStart would begin the same start again at the next rest.
	startWaiting = false;
	stopRequested = false;
	failureDetail.clear();
	roomId.clear();
	if (!client_turn::request(this, [this] { postTurnGranted(); })) {
		waitingForTurn = true;
		return true;
	}
	return initializeAndLogIn(atStart);
}

// atStart says who learns of a failure: the caller of start through the false result, or the
// listener through a failed login when the run had waited.
bool QXRtcPublisher::initializeAndLogIn(bool atStart)
{
	qxrtc::IRtcClient *current = client();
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
		endClientTurn();
		if (!atStart) {
			// The start has long returned true: the run fails as a login that could not be made.
			failureDetail = "the client library refused its configuration (" + std::to_string(result) + ")";
			changeState(PublisherState_Login_Failed);
			reportResult();
		}
		return false;
	}
	dispatchEvent(PublishEvent_Login, nullptr);
	return true;
}

bool QXRtcPublisher::atRest() const
{
	switch (state) {
	case PublisherState_Init:
	case PublisherState_Login_Failed:
	case PublisherState_Creat_Room_Failed:
	case PublisherState_Leave_Room_Success:
		// A run that waits for its turn has not changed the state yet, so the state alone would
		// look at rest.
		return !waitingForTurn;
	default:
		return false;
	}
}

void QXRtcPublisher::onTurnGranted()
{
	// A stop may have given the turn back since it was granted.
	if (!waitingForTurn || !client_turn::holds(this)) {
		return;
	}
	waitingForTurn = false;
	initializeAndLogIn(false);
}

void QXRtcPublisher::resumeWaitingStart()
{
	if (startWaiting && atRest()) {
		beginRun(false);
	}
}

void QXRtcPublisher::endClientTurn()
{
	// Also makes onTurnGranted ignore a grant that is already posted.
	waitingForTurn = false;
	client_turn::release(this);
}
