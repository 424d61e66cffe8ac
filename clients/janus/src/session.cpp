#include "session.h"

#include "janus_settings.h"
#include "library.h"
#include "qx_base/clean_text.h"

namespace qxrtc_janus {

Session::Session(std::string url, std::string userId)
    : address(std::move(url)), user(std::move(userId)), deadline(requestDeadlineFromEnvironment())
{
}

std::shared_ptr<Session> Session::make(std::string url, std::string userId)
{
	std::shared_ptr<Session> session(new Session(std::move(url), std::move(userId)));
	const std::weak_ptr<Session> weak = session;
	// The listener of the session, for an event of any handle (0) or of the session's own.
	const auto listener = [weak](HandleId handle = 0) -> std::shared_ptr<SessionListener> {
		const std::shared_ptr<Session> self = weak.lock();
		if (!self || (handle != 0 && handle != self->pluginHandle)) {
			return nullptr;
		}
		return self->heard.lock();
	};
	ConnectionEvents events;
	events.onPluginEvent = [listener](HandleId handle, const nlohmann::json &data,
					  const std::optional<nlohmann::json> &) {
		if (const auto heard = listener(handle)) {
			heard->onPluginEvent(data);
		}
	};
	events.onWebrtcUp = [listener](HandleId handle) {
		if (const auto heard = listener(handle)) {
			heard->onWebrtcUp();
		}
	};
	events.onMedia = [listener](HandleId handle, const std::string &type, const std::string &, bool receiving) {
		if (const auto heard = listener(handle)) {
			heard->onMedia(type, receiving);
		}
	};
	events.onHangup = [listener](HandleId handle, const std::string &reason) {
		if (const auto heard = listener(handle)) {
			heard->onHangup(reason);
		}
	};
	events.onTrickle = [listener](HandleId handle, const RemoteCandidate &candidate) {
		if (const auto heard = listener(handle)) {
			heard->onTrickle(candidate);
		}
	};
	events.onSlowlink = [listener](HandleId handle, const Slowlink &slowlink) {
		if (const auto heard = listener(handle)) {
			heard->onSlowlink(slowlink);
		}
	};
	events.onDetached = [listener](HandleId handle) {
		if (const auto heard = listener(handle)) {
			heard->onDetached();
		}
	};
	events.onSilence = [listener](bool silent, const std::string &why) {
		if (const auto heard = listener()) {
			heard->onSilence(silent, why);
		}
	};
	events.onClosed = [listener](const std::string &why) {
		if (const auto heard = listener()) {
			heard->onConnectionLost(why);
		}
	};
	events.onSessionTimeout = [listener] {
		if (const auto heard = listener()) {
			heard->onConnectionLost("Janus timed the session out");
		}
	};
	session->janus = std::make_unique<JanusConnection>(Library::instance().loop().context(), std::move(events));
	session->janus->setRequestDeadline(session->deadline);
	return session;
}

void Session::open(std::function<void(const std::string &failure, int code)> done)
{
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
		    if (!connected.ok()) {
			    failed("the WebSocket to Janus", connected);
			    return;
		    }
		    self->janus->createSession([weak, done, failed](const Reply &created) {
			    const std::shared_ptr<Session> creating = weak.lock();
			    if (!creating) {
				    return;
			    }
			    if (!created.ok()) {
				    failed("the session", created);
				    return;
			    }
			    creating->janus->attach(kVideoRoomPlugin, creating->user,
						    [weak, done, failed](const Reply &attached, HandleId handle) {
							    const std::shared_ptr<Session> attaching = weak.lock();
							    if (!attaching) {
								    return;
							    }
							    if (!attached.ok() || handle == 0) {
								    failed("the attach to the VideoRoom", attached);
								    return;
							    }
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
	if (!janus->connected()) {
		close();
		done();
		return;
	}
	const std::shared_ptr<Session> self = shared_from_this();
	const auto destroy = [self, done](const Reply &) {
		self->janus->destroySession(
		    [self, done](const Reply &) {
			    self->close();
			    done();
		    },
		    kLeaveStepDeadline);
	};
	if (pluginHandle) {
		janus->detach(pluginHandle, destroy, kLeaveStepDeadline);
	} else {
		destroy(Reply{});
	}
}

void Session::close()
{
	heard.reset();
	pluginHandle = 0;
	janus->close();
}

} // namespace qxrtc_janus
