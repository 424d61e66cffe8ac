/*
 * Turns the host's calls into requests to Janus and reports their results to the observer. login
 * and createRoom copy what they need, post it to the main loop and return 0, so a login or room
 * creation that fails there is heard of through the observer, not the return value. doLogin leaves
 * a session in `loggedIn`; doCreateRoom sends its request over it and, once the room exists, hands
 * it to a RoomCore and remembers that room for createLocalStream. What callers' threads share with
 * the loop, `baseUrl` and `lastRoom`, is under `mutex`.
 */
#include "janus_client.h"

#include "counted_objects.h"
#include "janus_events.h"
#include "janus_settings.h"
#include "library.h"
#include "janus_local_stream.h"
#include "qx_base/clean_text.h"

namespace qxrtc_janus {
namespace {

void writeLog(int32_t level, const std::string &text)
{
	Library::instance().log().write(level, "janus: " + text);
}

} // namespace

int32_t Client::initialize(const qxrtc::RtcClientConfig *config)
{
	if (!config) {
		writeLog(0, "initialize without a configuration refused");
		return -1;
	}
	const std::string url = std::string(config->tlsMode == "no-tls" ? "ws://" : "wss://") + config->serverHost +
				":" + std::to_string(static_cast<uint16_t>(config->serverPort)) + "/";
	{
		std::lock_guard lock(mutex);
		baseUrl = url;
	}
	Library::instance().log().configure(config->logPath, config->logFileSizeLimit);
	// Registered as a secret before the line below writes a URL that contains the host.
	Library::instance().log().addSecret(config->serverHost);
	Library::instance().notifier().replace([&] { observer = config->observer; });
	writeLog(0, "initialize app " + config->appId + " for " + url + " (" + config->clientType + ")");
	return 0;
}

// The observer is read inside the posted step, under the notifier's lock, and not when the notice
// is posted. Without an observer the step returns no call to make.
void Client::notify(ClientNotice notice)
{
	Library::instance().notifier().post([this, notice]() -> std::function<void()> {
		qxrtc::IRtcClientObserver *heard = observer;
		if (!heard) {
			return {};
		}
		return [heard, notice] { (heard->*notice)(); };
	});
}

void Client::notifyCreateRoomFailed(int32_t code, std::string message)
{
	Library::instance().notifier().post([this, code, message = std::move(message)]() -> std::function<void()> {
		qxrtc::IRtcClientObserver *heard = observer;
		if (!heard) {
			return {};
		}
		return [heard, code, message] { heard->onCreateRoomFailed(code, message); };
	});
}

void Client::notifyRoom(std::shared_ptr<RoomCore> core)
{
	Library::instance().notifier().post([this, core = std::move(core)]() -> std::function<void()> {
		qxrtc::IRtcClientObserver *heard = observer;
		if (!heard) {
			// Nobody takes the room: its session ends.
			core->abandon();
			return {};
		}
		// Made only when an observer is there to take it; adopt then hands the new object's
		// reference over to that observer.
		auto *room = keep(new JanusRoom(core));
		return [heard, room] { heard->onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom>::adopt(room)); };
	});
}

int32_t Client::login(const std::string &userId, const std::string &token)
{
	Library::instance().log().addSecret(token);
	std::string url;
	{
		std::lock_guard lock(mutex);
		url = baseUrl;
	}
	writeLog(0, "login " + userId);
	Library::instance().loop().post([this, url, userId] { doLogin(url, userId); });
	return 0;
}

void Client::doLogin(const std::string &url, const std::string &userId)
{
	if (loggedIn) {
		// A login that no room took over.
		loggedIn->end([] {});
		loggedIn.reset();
	}
	FailureDetails &details = Library::instance().failureDetails();
	// The key is the address of the IRtcClient base, the pointer a host holds of this client.
	const void *const detailKey = static_cast<const qxrtc::IRtcClient *>(this);
	details.forget(detailKey);
	if (url.empty()) {
		writeLog(3, "login failed: the client is not initialized");
		details.set(detailKey, 0, "the client is not initialized");
		notify(&qxrtc::IRtcClientObserver::onLoginFailed);
		return;
	}
	const std::shared_ptr<Session> session = Session::make(url, userId);
	// Stored before the opening is done, so that a newer login can end this one; that is why
	// doCreateRoom asks usable() as well.
	loggedIn = session;
	session->open([this, session, detailKey](const std::string &failure, int code) {
		if (!failure.empty()) {
			writeLog(3, "login failed: " + failure);
			// A newer login may have put its own session here by now, and that one must stay.
			if (loggedIn == session) {
				loggedIn->close();
				loggedIn.reset();
			}
			Library::instance().failureDetails().set(detailKey, code, "login failed: " + failure);
			notify(&qxrtc::IRtcClientObserver::onLoginFailed);
			return;
		}
		writeLog(1, "logged in: session " + std::to_string(session->connection().sessionId()));
		notify(&qxrtc::IRtcClientObserver::onLoginSuccess);
	});
}

int32_t Client::createRoom(const qxrtc::RoomConfig *config)
{
	if (!config) {
		writeLog(0, "createRoom without a configuration refused");
		return -1;
	}
	Library::instance().log().addSecret(config->serviceAddress);
	writeLog(0, "create room " + config->roomName + " at " + config->serviceAddress);
	Library::instance().loop().post(
	    [this, name = config->roomName, label = config->roomLabel] { doCreateRoom(name, label); });
	return 0;
}

void Client::doCreateRoom(const std::string &name, const std::string &label)
{
	if (!loggedIn || !loggedIn->usable()) {
		writeLog(3, "create room " + name + " failed: not logged in");
		notifyCreateRoomFailed(kErrorDisconnected, "not logged in to Janus");
		return;
	}
	const int publishers = roomPublishersFromEnvironment();
	const nlohmann::json body = {
	    {"request", "create"},   {"room", name},
	    {"description", label},  {"publishers", publishers},
	    {"audiocodec", "opus"},  {"videocodec", videoCodecName(videoCodecFromEnvironment())},
	    {"notify_joining", true}};
	const std::shared_ptr<Session> session = loggedIn;
	session->connection().sendMessage(
	    session->handle(), body, std::nullopt,
	    [this, session, name, publishers](const Reply &reply) {
		    // Janus's 427 (the room exists) is the room asked for.
		    const JanusEvent answered =
			reply.errorCode == kVideoRoomRoomExists ? JanusEvent::kSuccess : answerKind(reply.errorCode);
		    if (effectOf(answered, Stage::kLogin) == Effect::kFail) {
			    const std::string why = qx_text::clean(reply.errorText);
			    writeLog(3, "create room " + name + " failed: Janus error " +
					    std::to_string(reply.errorCode) + ": " + why);
			    notifyCreateRoomFailed(reply.errorCode, why);
			    return;
		    }
		    writeLog(1, "room " + name +
				    (reply.ok() ? " created for " + std::to_string(publishers) + " publishers"
						: std::string(" exists already")));
		    // The room takes the session over. Were it left here, the next login would end it
		    // under the room.
		    if (loggedIn == session) {
			    loggedIn.reset();
		    }
		    // The room is the one asked for: the request names it (string ids).
		    auto core = std::make_shared<RoomCore>(name, session);
		    {
			    // Remembered before the observer is told, so that a local stream created from
			    // onCreateRoomSuccess finds its room.
			    std::lock_guard lock(mutex);
			    lastRoom = core;
		    }
		    notifyRoom(std::move(core));
	    },
	    session->requestDeadline());
}

qxrtc::CountedRef<qxrtc::ILocalStream> Client::createLocalStream()
{
	auto core = std::make_shared<StreamCore>();
	std::shared_ptr<RoomCore> room;
	{
		std::lock_guard lock(mutex);
		room = lastRoom.lock();
	}
	// Without a room yet, or with the last one already gone, the stream is still made but tied to
	// no room.
	if (room) {
		room->setStream(core);
	}
	return qxrtc::CountedRef<qxrtc::ILocalStream>::adopt(keep(new JanusLocalStream(std::move(core))));
}

void Client::log(int32_t level, const std::string &text)
{
	Library::instance().log().write(level, text);
}

} // namespace qxrtc_janus
