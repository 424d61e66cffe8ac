/*
 * Logs in to Janus in three chained steps, turns the connection's callbacks into SessionEvents for
 * one listener, and takes everything down again. `make` wires the callbacks before anything
 * connects, `open` sets `pluginHandle` as the last step of the login, and `close`, which `end`
 * finishes with, clears it. The listener is held weakly and dropped first on the way down, so
 * events go nowhere before `setListener` or once an ending began.
 */
#include "session.h"

#include "janus_settings.h"
#include "library.h"
#include "qx_base/clean_text.h"
#include "videoroom_fields.h"

namespace qxrtc_janus {
namespace {

// Whether a step of the login failed by what answered it.
bool loginFails(const Reply &reply)
{
	return effectOf(answerKind(reply.errorCode), Stage::kLogin) == Effect::kFail;
}

} // namespace

// The deadline is read once here, so the whole login and the room's later requests wait equally
// long.
Session::Session(std::string url, std::string userId)
    : address(std::move(url)), user(std::move(userId)), deadline(requestDeadlineFromEnvironment())
{
}

std::shared_ptr<Session> Session::make(std::string url, std::string userId)
{
	// The callbacks need a weak pointer to the session, which exists only once a shared_ptr owns
	// it; hence the wiring here and not in the constructor.
	std::shared_ptr<Session> session(new Session(std::move(url), std::move(userId)));
	const std::weak_ptr<Session> weak = session;
	// The listener of the session, for an event of any handle (0) or of the session's own.
	const auto listener = [weak](HandleId handle = 0) -> std::shared_ptr<SessionListener> {
		const std::shared_ptr<Session> self = weak.lock();
		// Handle 0 skips the filter. With `pluginHandle` 7, events for 7 and 0 pass and one for 9
		// is dropped; before the attach, only 0 passes.
		if (!self || (handle != 0 && handle != self->pluginHandle)) {
			return nullptr;
		}
		return self->heard.lock();
	};
	// Each event classified once and handed to the room as such.
	const auto tell = [listener](HandleId handle, SessionEvent event) {
		if (const auto heard = listener(handle)) {
			heard->onSessionEvent(event);
		}
	};
	ConnectionEvents events;
	events.onPluginEvent = [tell](HandleId handle, const nlohmann::json &data,
				      const std::optional<nlohmann::json> &) {
		SessionEvent event;
		event.kind = videoroom::eventKind(data);
		event.data = &data;
		tell(handle, std::move(event));
	};
	events.onWebrtcUp = [tell](HandleId handle) { tell(handle, {.kind = JanusEvent::kWebrtcUp}); };
	events.onMedia = [tell](HandleId handle, const std::string &type, const std::string &, bool receiving) {
		// Any type other than "video" counts as audio.
		tell(handle, {.kind = receiving ? JanusEvent::kMediaReceiving : JanusEvent::kMediaMissing,
			      .video = type == "video"});
	};
	events.onHangup = [tell](HandleId handle, const std::string &reason) {
		tell(handle, {.kind = JanusEvent::kHangup, .text = reason});
	};
	events.onTrickle = [tell](HandleId handle, const RemoteCandidate &candidate) {
		tell(handle, {.kind = candidate.completed ? JanusEvent::kTrickleCompleted : JanusEvent::kTrickle,
			      .candidate = &candidate});
	};
	events.onSlowlink = [tell](HandleId handle, const Slowlink &slowlink) {
		tell(handle, {.kind = JanusEvent::kSlowlink, .slowlink = &slowlink});
	};
	events.onDetached = [tell](HandleId handle) { tell(handle, {.kind = JanusEvent::kDetached}); };
	events.onSilence = [tell](bool silent, const std::string &why) {
		tell(0, {.kind = silent ? JanusEvent::kSilent : JanusEvent::kHeardAgain, .text = why});
	};
	events.onClosed = [tell](const std::string &why) { tell(0, {.kind = JanusEvent::kSocketLost, .text = why}); };
	events.onSessionTimeout = [tell] {
		tell(0, {.kind = JanusEvent::kSessionTimeout, .text = "Janus timed the session out"});
	};
	session->janus = std::make_unique<JanusConnection>(Library::instance().loop().context(), std::move(events));
	session->janus->setRequestDeadline(session->deadline);
	return session;
}

void Session::open(std::function<void(const std::string &failure, int code)> done)
{
	// The login's callbacks hold the session weakly, so a pending request does not keep it alive.
	// If it goes away midway, the chain stops and `done` is not called.
	const std::weak_ptr<Session> weak = weak_from_this();
	const auto failed = [done](const std::string &step, const Reply &reply) {
		done(step + " failed: " + std::to_string(reply.errorCode) + " " + qx_text::clean(reply.errorText),
		     reply.errorCode);
	};
	janus->connect(
	    address,
	    [weak, done, failed](const Reply &connected) {
		    const std::shared_ptr<Session> self = weak.lock();
		    if (!self) {
			    return;
		    }
		    if (loginFails(connected)) {
			    failed("the WebSocket to Janus", connected);
			    return;
		    }
		    self->janus->createSession([weak, done, failed](const Reply &created) {
			    const std::shared_ptr<Session> creating = weak.lock();
			    if (!creating) {
				    return;
			    }
			    if (loginFails(created)) {
				    failed("the session", created);
				    return;
			    }
			    creating->janus->attach(kVideoRoomPlugin, creating->user,
						    [weak, done, failed](const Reply &attached, HandleId handle) {
							    const std::shared_ptr<Session> attaching = weak.lock();
							    if (!attaching) {
								    return;
							    }
							    // Handle 0 means "none" to `usable` and `end`, so an attach
							    // without one fails even if its reply did not. The code may then
							    // look harmless: the text tells failure from success.
							    if (loginFails(attached) || handle == 0) {
								    failed("the attach to the VideoRoom", attached);
								    return;
							    }
							    // Set before `done`, so that `handle` and `usable` already answer
							    // rightly inside it.
							    attaching->pluginHandle = handle;
							    done({}, 0);
						    });
		    });
	    },
	    deadline);
}

void Session::setListener(std::weak_ptr<SessionListener> listener)
{
	heard = std::move(listener);
}

void Session::end(std::function<void()> done)
{
	heard.reset();
	// Without a connection there is nobody to ask, so `done` runs before `end` returns; otherwise
	// it follows the last reply.
	if (!janus->connected()) {
		close();
		done();
		return;
	}
	// Held strongly, unlike in `open`: the session must outlive its owner's reference until the
	// last step is through.
	const std::shared_ptr<Session> self = shared_from_this();
	const auto destroy = [self, done](const Reply &) {
		self->janus->destroySession(
		    [self, done](const Reply &) {
			    self->close();
			    done();
		    },
		    kLeaveStepDeadline);
	};
	// A login that stopped before the attach has no handle to detach; `destroy` ignores the reply
	// it is given, so an empty one will do.
	if (pluginHandle) {
		janus->detach(pluginHandle, destroy, kLeaveStepDeadline);
	} else {
		destroy(Reply{});
	}
}

void Session::close()
{
	// Dropped before the socket closes, so that a close made on purpose is not heard as
	// kSocketLost.
	heard.reset();
	pluginHandle = 0;
	janus->close();
}

} // namespace qxrtc_janus
