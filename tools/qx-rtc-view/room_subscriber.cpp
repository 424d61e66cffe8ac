/*
 * Follows one publisher of a Janus VideoRoom from connecting to leaving. start() begins a chain in
 * which each reply triggers the next request: connect, create a session, attach a listener that
 * joins the room, and attach a second handle that subscribes to the first usable publisher. The
 * offer that comes back goes to a ReceivePipeline, whose answer and local candidates return to
 * Janus. The state is worked on in the loop thread: pipeline callbacks get there through later(),
 * and replies and timers pass through guarded(), which drops them after the end. Only the media
 * callbacks stay on the streaming threads.
 */
#include "room_subscriber.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "janus_settings.h"
#include "qx_base/clean_text.h"
#include "qxrtc_glib/timer.h"

namespace qxview {
namespace {

constexpr const char *kDisplayName = "qx-rtc-view";
// The VideoRoom's answer to a join of a room that does not exist (yet).
constexpr int kNoSuchRoom = 426;
// How often a join is tried again while the room does not exist.
constexpr std::chrono::milliseconds kRoomPollPeriod{200};
// Bounds on what Janus hands the viewer: an offer of a few m-lines is a few kilobytes, and
// Janus has a candidate or two per address it gathers on.
constexpr size_t kMaxOfferBytes = 64 * 1024;
constexpr size_t kMaxCandidateBytes = 512;
// Applied to the offer's candidates and to the trickled ones separately, so up to 128 can reach
// the pipeline.
constexpr unsigned kMaxRemoteCandidates = 64;
constexpr size_t kMaxFeedIdBytes = 128;

// The "a=candidate:" lines of the first m-line of `sdp`, as "candidate:..." texts: with
// bundling, the first m-line's candidates are the transport's.
std::vector<std::string> firstMlineCandidates(const std::string &sdp)
{
	std::vector<std::string> candidates;
	std::istringstream lines(sdp);
	std::string line;
	// Stays -1 until the first "m=" line, so a candidate line in the session part is not taken.
	int mline = -1;
	while (std::getline(lines, line)) {
		// SDP lines end in CRLF and getline removes only the LF; a CR left here would make
		// usableCandidate() refuse the text.
		if (!line.empty() && line.back() == '\r') {
			line.pop_back();
		}
		if (line.rfind("m=", 0) == 0) {
			++mline;
		} else if (mline == 0 && line.rfind("a=candidate:", 0) == 0) {
			// Drops "a=": "a=candidate:1 1 UDP" becomes "candidate:1 1 UDP".
			candidates.push_back(line.substr(2));
		}
	}
	return candidates;
}

// The result bounds the m-line indexes that giveCandidate() takes: an offer with one audio and one
// video section gives 2, so 0 and 1 are valid.
unsigned mlineCount(const std::string &sdp)
{
	unsigned count = 0;
	std::istringstream lines(sdp);
	std::string line;
	while (std::getline(lines, line)) {
		if (line.rfind("m=", 0) == 0) {
			++count;
		}
	}
	return count;
}

// An ICE candidate line as webrtcbin takes it: "candidate:" and printable ASCII, bounded.
bool usableCandidate(const std::string &candidate)
{
	// The range runs from the space to the tilde. Bytes beyond ASCII fail whether char is signed
	// (below 0x20) or unsigned (above 0x7e).
	return candidate.size() <= kMaxCandidateBytes && candidate.rfind("candidate:", 0) == 0 &&
	       std::all_of(candidate.begin(), candidate.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// A publisher's id as the VideoRoom gives it: a number, or a string with string_ids.
bool usableFeedId(const nlohmann::json &id)
{
	return id.is_number_integer() || (id.is_string() && !id.get_ref<const std::string &>().empty() &&
					  id.get_ref<const std::string &>().size() <= kMaxFeedIdBytes);
}

} // namespace

const char *viewEndName(ViewEnd end)
{
	switch (end) {
	case ViewEnd::kPublisherLeft:
		return "publisher-left";
	case ViewEnd::kNoPublisher:
		return "no-publisher";
	case ViewEnd::kRefused:
		return "refused";
	case ViewEnd::kJanusGone:
		return "janus-gone";
	case ViewEnd::kMediaFailed:
		return "media-failed";
	case ViewEnd::kBadAnswer:
		return "bad-answer";
	}
	return "?";
}

// Has to be owned by a shared_ptr: the callbacks hold it through weak_from_this(), and without an
// owner they would all find nothing and do nothing.
struct RoomSubscriber::State : std::enable_shared_from_this<State> {
	qxrtc_glib::MainLoop &loop;
	SubscriberSettings settings;
	ReceiveEvents media;
	SubscriberEvents told;

	std::unique_ptr<qxrtc_janus::JanusConnection> connection;
	// For both handles 0 means not attached yet.
	qxrtc_janus::HandleId listener = 0;
	qxrtc_janus::HandleId subscriber = 0;
	// Set when a publisher is chosen and never cleared, so one viewer follows one publisher and
	// does not move on to another.
	bool subscribing = false;
	bool ended = false;
	// Kept as JSON because an id may be a number or a string, and it is sent back and compared in
	// the form Janus gave.
	nlohmann::json feed;
	std::unique_ptr<ReceivePipeline> pipeline;
	// Remote candidates that came before the offer, and the offer's m-line count after it.
	std::vector<std::pair<unsigned, std::string>> earlyCandidates;
	unsigned offerMlines = 0;
	CandidateCounts candidates;
	qxrtc_glib::Timer waitTimer;
	qxrtc_glib::Timer pollTimer;

	State(qxrtc_glib::MainLoop &mainLoop, SubscriberSettings subscriberSettings, ReceiveEvents mediaEvents,
	      SubscriberEvents subscriberEvents)
	    : loop(mainLoop), settings(std::move(subscriberSettings)), media(std::move(mediaEvents)),
	      told(std::move(subscriberEvents))
	{
	}

	// Runs `task` on the loop thread while this state lives.
	void later(std::function<void(State &)> task)
	{
		// The task is not held back after the end of viewing, so a task for which that matters
		// checks `ended` itself.
		loop.post([weak = weak_from_this(), task = std::move(task)] {
			if (const auto self = weak.lock()) {
				task(*self);
			}
		});
	}

	// A callback for the connection and the timers: nothing after the end, and nothing it
	// throws (a field of an unexpected type, say) leaves it - viewing ends instead.
	template <class F> auto guarded(F &&f)
	{
		// The pointer is weak because the state owns the connection and the timers that keep these
		// callbacks; a strong one would form a cycle. Once locked, it keeps the state alive until
		// the call returns.
		return [weak = weak_from_this(), f = std::forward<F>(f)](auto &&...args) noexcept {
			const auto self = weak.lock();
			if (!self || self->ended) {
				return;
			}
			try {
				f(*self, std::forward<decltype(args)>(args)...);
			} catch (const std::exception &e) {
				self->end(ViewEnd::kBadAnswer, std::string("unusable answer from Janus: ") + e.what());
			} catch (...) {
				self->end(ViewEnd::kBadAnswer, "unusable answer from Janus");
			}
		};
	}

	void end(ViewEnd why, const std::string &detail) noexcept
	{
		if (ended) {
			return;
		}
		// Set before the owner is told, so an end() from within that callback does nothing. The
		// pipeline and the connection stay up until leave() or the destructor.
		ended = true;
		waitTimer.cancel();
		pollTimer.cancel();
		try {
			told.onEnd(why, qx_text::clean(detail));
		} catch (...) {
			// The owner's callback failed; viewing has ended all the same.
		}
	}

	nlohmann::json withPin(nlohmann::json body) const
	{
		// Without a PIN the field is left out altogether rather than sent empty.
		if (!settings.pin.empty()) {
			body["pin"] = settings.pin;
		}
		return body;
	}

	static std::string describe(const qxrtc_janus::Reply &reply)
	{
		return std::to_string(reply.errorCode) + " " + reply.errorText;
	}

	// Ends viewing after the failed request `what`: refused when Janus or its plugin said no,
	// a bad answer when the answer could not be read, Janus gone when none came.
	void failed(const std::string &what, const qxrtc_janus::Reply &reply)
	{
		// A 426 for the subscriber's join, for example, ends as refused, while the listener's join
		// handles that code itself and tries again.
		const ViewEnd why = reply.errorCode > 0                              ? ViewEnd::kRefused
				    : reply.errorCode == qxrtc_janus::kErrorProtocol ? ViewEnd::kBadAnswer
										     : ViewEnd::kJanusGone;
		end(why, what + ": " + describe(reply));
	}

	void start()
	{
		qxrtc_janus::ConnectionEvents events;
		events.onPluginEvent =
		    guarded([](State &self, qxrtc_janus::HandleId handle, const nlohmann::json &data,
			       const std::optional<nlohmann::json> &) { self.pluginEvent(handle, data); });
		// Hangups count for the subscriber's handle only, as it is the one that carries media.
		events.onHangup = guarded([](State &self, qxrtc_janus::HandleId handle, const std::string &reason) {
			if (handle == self.subscriber) {
				self.end(ViewEnd::kPublisherLeft, "hangup: " + reason);
			}
		});
		events.onTrickle = guarded(
		    [](State &self, qxrtc_janus::HandleId handle, const qxrtc_janus::RemoteCandidate &candidate) {
			    if (handle == self.subscriber) {
				    self.remoteCandidate(candidate);
			    }
		    });
		events.onClosed =
		    guarded([](State &self, const std::string &why) { self.end(ViewEnd::kJanusGone, why); });
		events.onSessionTimeout =
		    guarded([](State &self) { self.end(ViewEnd::kJanusGone, "session timeout"); });
		connection = std::make_unique<qxrtc_janus::JanusConnection>(loop.context(), std::move(events));
		// Started before connecting, so the wait covers the connection, the session and each
		// repeated join, not just the time in the room.
		waitTimer.once(loop.context(), settings.wait, guarded([](State &self) {
				       if (!self.subscribing) {
					       self.end(ViewEnd::kNoPublisher,
							"no publisher in room " + self.settings.room);
				       }
			       }));
		connection->connect(settings.url, guarded([](State &self, const qxrtc_janus::Reply &reply) {
					    if (!reply.ok()) {
						    self.failed("connect", reply);
						    return;
					    }
					    self.createSession();
				    }));
	}

	void createSession()
	{
		connection->createSession(guarded([](State &self, const qxrtc_janus::Reply &reply) {
			if (!reply.ok()) {
				self.failed("session", reply);
				return;
			}
			self.attachListener();
		}));
	}

	void attachListener() { attachVideoRoom(&State::listener, &State::joinListener); }

	// Attaches a handle to the VideoRoom, keeps it in `slot` and goes on with `next`.
	void attachVideoRoom(qxrtc_janus::HandleId State::*slot, void (State::*next)())
	{
		connection->attach(
		    qxrtc_janus::kVideoRoomPlugin, {},
		    guarded([slot, next](State &self, const qxrtc_janus::Reply &reply, qxrtc_janus::HandleId handle) {
			    if (!reply.ok()) {
				    self.failed("attach", reply);
				    return;
			    }
			    // Stored before going on, because the next step sends its request on this handle.
			    self.*slot = handle;
			    (self.*next)();
		    }));
	}

	// Joins as a participant that never publishes: Janus then tells of the room's publishers.
	void joinListener()
	{
		pollTimer.cancel();
		const nlohmann::json body = withPin(
		    {{"request", "join"}, {"ptype", "publisher"}, {"room", settings.room}, {"display", kDisplayName}});
		connection->sendMessage(
		    listener, body, std::nullopt, guarded([](State &self, const qxrtc_janus::Reply &reply) {
			    if (reply.errorCode == kNoSuchRoom) {
				    // The tries have no count of their own; the wait timer ends them. With a wait
				    // of 10 s there are at most about 50.
				    self.pollTimer.once(self.loop.context(), kRoomPollPeriod,
							self.guarded([](State &again) { again.joinListener(); }));
				    return;
			    }
			    if (!reply.ok()) {
				    self.failed("join", reply);
				    return;
			    }
			    // The reply lists publishers who are already in the room; those who come later are
			    // told in plugin events.
			    self.publishers(reply.data);
		    }));
	}

	void pluginEvent(qxrtc_janus::HandleId handle, const nlohmann::json &data)
	{
		if (handle != listener) {
			return;
		}
		publishers(data);
		for (const char *key : {"unpublished", "leaving"}) {
			// The comparison includes the JSON type: the number 7 does not match the string "7".
			if (subscribing && data.contains(key) && data[key] == feed) {
				end(ViewEnd::kPublisherLeft, key);
				return;
			}
		}
	}

	void publishers(const nlohmann::json &data)
	{
		const auto list = data.find("publishers");
		// Once a publisher is chosen, later lists are ignored; a list that is missing or empty
		// just leaves the wait running.
		if (subscribing || list == data.end() || !list->is_array() || list->empty()) {
			return;
		}
		const auto first = std::find_if(list->begin(), list->end(), [](const nlohmann::json &publisher) {
			return publisher.is_object() && publisher.contains("id") && usableFeedId(publisher["id"]);
		});
		if (first == list->end()) {
			return;
		}
		// Set before the attach is sent, as its reply comes later and another event in between
		// could otherwise choose a second publisher.
		subscribing = true;
		waitTimer.cancel();
		feed = (*first)["id"];
		attachVideoRoom(&State::subscriber, &State::joinSubscriber);
	}

	void joinSubscriber()
	{
		// Told before the request goes out, so a time taken in this callback includes Janus's part
		// of the subscription.
		told.onSubscribing(feed.dump());
		// For feed 7 the streams become [{"feed":7}]; naming no single stream asks for all that
		// the publisher has.
		const nlohmann::json body = withPin({{"request", "join"},
						     {"ptype", "subscriber"},
						     {"room", settings.room},
						     {"streams", nlohmann::json::array({{{"feed", feed}}})}});
		connection->sendMessage(subscriber, body, std::nullopt,
					guarded([](State &self, const qxrtc_janus::Reply &reply) {
						if (!reply.ok()) {
							self.failed("subscribe", reply);
							return;
						}
						const nlohmann::json *sdp =
						    reply.jsep && reply.jsep->is_object() && reply.jsep->contains("sdp")
							? &(*reply.jsep)["sdp"]
							: nullptr;
						// An offer of exactly 65536 bytes still passes; a missing, non-text or
						// longer one ends the viewing.
						if (!sdp || !sdp->is_string() ||
						    sdp->get_ref<const std::string &>().size() > kMaxOfferBytes) {
							self.end(ViewEnd::kBadAnswer, "subscribe: no usable offer");
							return;
						}
						self.receive(sdp->get<std::string>());
					}));
	}

	void receive(const std::string &offer)
	{
		// The copy keeps the owner's onVideo and onAudio, which run on the streaming threads. The
		// other three are replaced, because they touch this state and must first get to the loop
		// thread.
		ReceiveEvents events = media;
		events.onAnswer = [weak = weak_from_this()](const std::string &sdp) {
			if (const auto self = weak.lock()) {
				self->later([sdp](State &state) { state.sendAnswer(sdp); });
			}
		};
		events.onCandidate = [weak = weak_from_this()](unsigned mline, const std::string &candidate) {
			if (const auto self = weak.lock()) {
				self->later([mline, candidate](State &state) {
					// A task posted before the end can run after it, when nothing more should be
					// sent.
					if (state.ended || !state.connection) {
						return;
					}
					if (candidate.empty()) {
						state.connection->trickleCompleted(state.subscriber);
					} else {
						++state.candidates.local;
						state.connection->trickle(state.subscriber, mline, {}, candidate);
					}
				});
			}
		};
		events.onError = [weak = weak_from_this()](const std::string &why) {
			if (const auto self = weak.lock()) {
				self->later([why](State &state) { state.end(ViewEnd::kMediaFailed, why); });
			}
		};
		pipeline = std::make_unique<ReceivePipeline>(std::move(events), settings.mediaAddress);
		// No end is called here: the pipeline has already told onError, which has posted one.
		if (!pipeline->start()) {
			return;
		}
		// Needed before the early candidates are given below: with a count of 0 each of them would
		// be ignored.
		offerMlines = mlineCount(offer);
		pipeline->answerOffer(offer);
		for (const std::string &candidate : firstMlineCandidates(offer)) {
			if (usableCandidate(candidate) && candidates.inOffer < kMaxRemoteCandidates) {
				++candidates.inOffer;
				pipeline->addRemoteCandidate(0, candidate);
			} else {
				++candidates.ignored;
			}
		}
		std::vector<std::pair<unsigned, std::string>> early;
		// Emptied because giveCandidate() counts them as trickled: if they stayed here too, the
		// bound in remoteCandidate() would count them twice.
		early.swap(earlyCandidates);
		for (const auto &[mline, candidate] : early) {
			giveCandidate(mline, candidate);
		}
	}

	// A candidate Janus trickled: kept until the offer came, then handed to the pipeline.
	void remoteCandidate(const qxrtc_janus::RemoteCandidate &candidate)
	{
		// Only noted for the counts; the pipeline is not told that no more will come.
		if (candidate.completed) {
			candidates.remoteComplete = true;
			return;
		}
		// Waiting candidates count towards the bound as well: with 64 kept before the offer, the
		// next one is ignored.
		if (!usableCandidate(candidate.candidate) ||
		    candidates.trickled + earlyCandidates.size() >= kMaxRemoteCandidates) {
			++candidates.ignored;
			return;
		}
		if (!pipeline) {
			earlyCandidates.emplace_back(candidate.mlineIndex, candidate.candidate);
			return;
		}
		giveCandidate(candidate.mlineIndex, candidate.candidate);
	}

	void giveCandidate(unsigned mline, const std::string &candidate)
	{
		// With an offer of two m-lines, index 2 is the first to be ignored.
		if (mline >= offerMlines) {
			++candidates.ignored;
			return;
		}
		++candidates.trickled;
		pipeline->addRemoteCandidate(mline, candidate);
	}

	void sendAnswer(const std::string &sdp)
	{
		if (ended) {
			return;
		}
		// The answer travels with the "start" request, upon which Janus begins to send the media.
		connection->sendMessage(subscriber, {{"request", "start"}},
					nlohmann::json{{"type", "answer"}, {"sdp", sdp}},
					guarded([](State &self, const qxrtc_janus::Reply &reply) {
						if (!reply.ok()) {
							self.failed("start", reply);
						}
					}));
	}

	void leave(std::function<void()> done)
	{
		// Ends without telling onEnd, and makes the guarded callbacks do nothing from here on.
		ended = true;
		waitTimer.cancel();
		pollTimer.cancel();
		if (pipeline) {
			// Read now because the count goes with the pipeline; candidateCounts() gives this
			// value afterwards.
			candidates.added = pipeline->remoteCandidatesAdded();
			pipeline.reset();
		}
		// Without a session there is nothing to take down at Janus, so `done` is called before
		// leave() returns.
		if (!connection || !connection->connected() || connection->sessionId() == 0) {
			done();
			return;
		}
		if (listener != 0) {
			connection->sendMessage(listener, {{"request", "leave"}}, std::nullopt,
						[](const qxrtc_janus::Reply &) {});
		}
		// Not wrapped in guarded(): `ended` is already true, so the wrapper would drop the reply
		// and `done` would never be called.
		connection->destroySession([done = std::move(done)](const qxrtc_janus::Reply &) { done(); });
	}
};

RoomSubscriber::RoomSubscriber(qxrtc_glib::MainLoop &loop, SubscriberSettings settings, ReceiveEvents media,
			       SubscriberEvents events)
    : state(std::make_shared<State>(loop, std::move(settings), std::move(media), std::move(events)))
{
}

RoomSubscriber::~RoomSubscriber()
{
	// Taken down here and not left to the state's own end, since a callback in progress may hold
	// the state a little longer.
	state->pipeline.reset();
	state->connection.reset();
}

void RoomSubscriber::start()
{
	state->start();
}

CandidateCounts RoomSubscriber::candidateCounts() const
{
	CandidateCounts counts = state->candidates;
	if (state->pipeline) {
		counts.added = state->pipeline->remoteCandidatesAdded();
	}
	return counts;
}

void RoomSubscriber::leave(std::function<void()> done)
{
	state->leave(std::move(done));
}

} // namespace qxview
