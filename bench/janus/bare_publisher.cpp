/*
 * Publishes raw audio and video to a Janus VideoRoom through a webrtcbin pipeline. `publish`
 * starts a chain of requests on the loop thread, each sent from the reply to the one before:
 * connect, session, attach, create, join. Then the pipeline is built, its offer goes out with the
 * publish request and the answer comes back in that reply. Meanwhile the caller waits on a
 * condition variable until Janus reports both kinds of media, a step fails or the time is up.
 * GStreamer's callbacks post their results to the loop thread, and the pushing threads reach the
 * pipeline through two atomic pointers.
 */
#include "bare_publisher.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "media_encoding.h"
#include "raw_buffers.h"
#include "qxrtc_glib/gst_owned.h"
#include "qxrtc_janus/janus_connection.h"
#include "webrtc_ice.h"

namespace qxbench {
namespace {

// A guard against a hang, never a timing expectation.
constexpr std::chrono::seconds kWaitBound{30};
// The VideoRoom's answer to a create of a room that exists.
constexpr int kRoomExists = 427;

// A variable that is set but empty counts as unset.
std::string environmentOr(const char *name, const char *fallback)
{
	const char *value = std::getenv(name);
	return value && *value ? value : fallback;
}

} // namespace

using qxrtc_glib::Owned;

// Held by a shared_ptr so that replies, posted tasks and the offer's promise can keep weak
// references and do nothing once the state is gone.
struct BarePublisher::State : std::enable_shared_from_this<State> {
	qxrtc_glib::MainLoop &loop;
	const qxrtc_janus::VideoCodec codec;
	const int32_t width;
	const int32_t height;
	const int32_t fps;

	// Loop thread.
	std::unique_ptr<qxrtc_janus::JanusConnection> connection;
	qxrtc_janus::HandleId handle = 0;
	std::string room;
	// Turns true once the remote description has been handed to webrtcbin. Until then remote
	// candidates collect in `earlyRemote`, and setAnswer replays them in the order they came.
	bool answered = false;
	std::vector<std::pair<unsigned, std::string>> earlyRemote;
	// Made on the loop thread before any push; read by the pushing threads afterwards.
	Owned<GstElement> pipeline;
	Owned<GstElement> webrtc;
	Owned<GstElement> video;
	Owned<GstElement> audio;
	// `video` and `audio`, set on the loop thread once playing, read by the pushing threads.
	std::atomic<GstElement *> videoSource{nullptr};
	std::atomic<GstElement *> audioSource{nullptr};

	std::mutex mutex;
	std::condition_variable changed;
	// Guarded by `mutex`.
	std::set<std::string> receiving;
	// The text of the first failure; empty while nothing has failed.
	std::string failed;

	State(qxrtc_glib::MainLoop &mainLoop, qxrtc_janus::VideoCodec videoCodec, int32_t w, int32_t h, int32_t f)
	    : loop(mainLoop), codec(videoCodec), width(w), height(h), fps(f)
	{
	}

	~State()
	{
		// The signal handlers hold a plain `this`, so they are disconnected first. Going to NULL
		// then stops the streaming threads before the element references are dropped. A pipeline
		// that failed to parse was already reset, so `webrtc` is set whenever `pipeline` is.
		if (pipeline) {
			g_signal_handlers_disconnect_by_data(webrtc.get(), this);
			gst_element_set_state(pipeline.get(), GST_STATE_NULL);
			video.reset();
			audio.reset();
			webrtc.reset();
			pipeline.reset();
		}
	}

	void fail(const std::string &why)
	{
		// Later failures are often consequences of the first, so the first text is kept. The
		// waiter in `publish` is woken either way.
		std::lock_guard lock(mutex);
		if (failed.empty()) {
			failed = why;
		}
		changed.notify_all();
	}

	// On the loop thread, while this state lives.
	void later(std::function<void(State &)> task)
	{
		// The weak reference is taken now and locked when the task runs: a task still queued after
		// the state has gone does nothing, and a running one keeps the state alive until it
		// returns.
		loop.post([weak = weak_from_this(), task = std::move(task)] {
			if (const auto self = weak.lock()) {
				task(*self);
			}
		});
	}

	// Wraps `f` so that it gets the state as its first argument, ahead of the callback's own.
	// Unlike `later` it changes no thread: `f` runs wherever the callback is called. A strong
	// reference here would make a cycle, since the state owns the connection that is given these
	// callbacks.
	template <class F> auto guarded(F &&f)
	{
		return [weak = weak_from_this(), f = std::forward<F>(f)](auto &&...args) {
			if (const auto self = weak.lock()) {
				f(*self, std::forward<decltype(args)>(args)...);
			}
		};
	}

	// Step "join" with code 403 and text "denied" gives "join: 403 denied".
	static std::string describe(const char *step, const qxrtc_janus::Reply &reply)
	{
		return std::string(step) + ": " + std::to_string(reply.errorCode) + " " + reply.errorText;
	}

	void start(const std::string &name)
	{
		room = name;
		qxrtc_janus::ConnectionEvents events;
		events.onMedia = guarded(
		    [](State &self, qxrtc_janus::HandleId, const std::string &type, const std::string &, bool on) {
			    std::lock_guard lock(self.mutex);
			    // Types are only added: `receiving` records that a kind of media has arrived once,
			    // and a later report that it stopped does not take it out.
			    if (on) {
				    self.receiving.insert(type);
			    }
			    self.changed.notify_all();
		    });
		events.onTrickle =
		    guarded([](State &self, qxrtc_janus::HandleId, const qxrtc_janus::RemoteCandidate &c) {
			    // An end-of-candidates mark or an empty candidate carries nothing to add.
			    if (c.completed || c.candidate.empty()) {
				    return;
			    }
			    if (self.answered) {
				    g_signal_emit_by_name(self.webrtc.get(), "add-ice-candidate", c.mlineIndex,
							  c.candidate.c_str());
			    } else {
				    self.earlyRemote.emplace_back(c.mlineIndex, c.candidate);
			    }
		    });
		events.onClosed = guarded([](State &self, const std::string &why) { self.fail("Janus went: " + why); });
		connection = std::make_unique<qxrtc_janus::JanusConnection>(loop.context(), std::move(events));
		const std::string url = "ws://" + environmentOr("QX_JANUS_HOST", "127.0.0.1") + ":" +
					environmentOr("QX_JANUS_WS_PORT", "2000") + "/";
		// From here on each step runs in the reply to the previous one, and a failed reply ends
		// the chain through `fail`, which releases the waiting `publish`.
		connection->connect(url, guarded([](State &self, const qxrtc_janus::Reply &reply) {
					    if (!reply.ok()) {
						    return self.fail(describe("connect", reply));
					    }
					    self.connection->createSession(afterSession(self));
				    }));
	}

	// Builds the callback for the session's reply; `state` serves only to make the weak reference
	// and is not captured itself.
	static qxrtc_janus::ReplyCallback afterSession(State &state)
	{
		return state.guarded([](State &self, const qxrtc_janus::Reply &reply) {
			if (!reply.ok()) {
				return self.fail(describe("session", reply));
			}
			self.connection->attach(qxrtc_janus::kVideoRoomPlugin, "bare",
						self.guarded([](State &again, const qxrtc_janus::Reply &attached,
								qxrtc_janus::HandleId id) {
							if (!attached.ok()) {
								return again.fail(describe("attach", attached));
							}
							// Every later message and trickled candidate is addressed to this
							// handle, so it is stored before the first of them is sent.
							again.handle = id;
							again.createRoom();
						}));
		});
	}

	void createRoom()
	{
		const nlohmann::json body = {{"request", "create"},
					     {"room", room},
					     {"publishers", 1},
					     {"audiocodec", "opus"},
					     {"videocodec", qxrtc_janus::videoCodecName(codec)}};
		connection->sendMessage(handle, body, std::nullopt,
					guarded([](State &self, const qxrtc_janus::Reply &reply) {
						// A room that is already there is good enough: with code 427 the chain
						// goes on to join it, while another error ends it.
						if (!reply.ok() && reply.errorCode != kRoomExists) {
							return self.fail(describe("create", reply));
						}
						self.join();
					}));
	}

	void join()
	{
		const nlohmann::json body = {
		    {"request", "join"}, {"ptype", "publisher"}, {"room", room}, {"display", "bare"}};
		connection->sendMessage(handle, body, std::nullopt,
					guarded([](State &self, const qxrtc_janus::Reply &reply) {
						if (!reply.ok()) {
							return self.fail(describe("join", reply));
						}
						self.startMedia();
					}));
	}

	// Builds and starts the pipeline once the room is joined. Caps, directions, ICE settings and
	// signal handlers all come before PLAYING, because webrtcbin may ask for negotiation as soon
	// as it plays.
	void startMedia()
	{
		std::random_device random;
		const std::string description =
		    "webrtcbin name=webrtc bundle-policy=max-bundle " + timestampingSource("video") + " ! " +
		    qxrtc_janus::videoEncodeDescription(codec, random()) + " ! webrtc. " + timestampingSource("audio") +
		    " ! " + qxrtc_janus::audioEncodeDescription(random()) + " ! webrtc.";
		qxrtc_glib::OwnedError parseError;
		pipeline = Owned<GstElement>::refSink(gst_parse_launch(description.c_str(), parseError.out()));
		// An error can come with a partly built pipeline. It is dropped here, before any signal
		// handler is connected, so the destructor finds nothing to stop.
		if (!pipeline || parseError) {
			fail(std::string("the bare pipeline: ") +
			     (parseError ? parseError->message : "unknown element"));
			pipeline.reset();
			return;
		}
		webrtc = Owned<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "webrtc"));
		video = Owned<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "video"));
		audio = Owned<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "audio"));
		configureMedia();
		GArray *transceivers = nullptr;
		g_signal_emit_by_name(webrtc.get(), "get-transceivers", &transceivers);
		// webrtcbin's transceivers send and receive by default; send-only keeps the offer from
		// asking Janus for media in return.
		for (guint i = 0; transceivers && i < transceivers->len; ++i) {
			g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver *, i), "direction",
				     GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
		}
		if (transceivers) {
			g_array_unref(transceivers);
		}
		qxrtc_janus::confineIce(webrtc.get(), qxrtc_janus::mediaAddressFromEnvironment());
		// The state outlives the pipeline (its destructor stops it), so the handlers hold it plainly.
		g_signal_connect(webrtc.get(), "on-negotiation-needed", G_CALLBACK(negotiationNeeded), this);
		g_signal_connect(webrtc.get(), "on-ice-candidate", G_CALLBACK(iceCandidate), this);
		if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
			fail("the bare pipeline would not play");
		}
		// Until these stores the push methods see null and drop their frames, so a source gets its
		// caps before its first buffer. The pointers own nothing; `video` and `audio` hold the
		// references.
		videoSource.store(video.get());
		audioSource.store(audio.get());
	}

	// `do-timestamp` stamps each buffer with the time it arrives, so the push methods set no
	// times. With `block` and `max-buffers=1` a push waits while an earlier buffer is still
	// queued. `max-bytes=0` lifts the byte limit, leaving the buffer count to decide: one I420
	// frame of 1280x720 is already 1382400 bytes.
	static std::string timestampingSource(const char *name)
	{
		return std::string("appsrc name=") + name +
		       " is-live=true format=time do-timestamp=true block=true max-buffers=1 max-bytes=0";
	}

	void configureMedia()
	{
		GstBin *const bin = GST_BIN(pipeline.get());
		const auto size = Owned<GstCaps>::adopt(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width,
									    "height", G_TYPE_INT, height, nullptr));
		// The size filter and the encoder are looked up by name, and a codec's description that
		// lacks one of them just skips that setting.
		if (const auto videoSize = Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "videosize"))) {
			g_object_set(videoSize.get(), "caps", size.get(), nullptr);
		}
		if (const auto encoder = Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "encoder"))) {
			if (codec == qxrtc_janus::VideoCodec::kVp8) {
				g_object_set(encoder.get(), "threads", qxrtc_janus::vp8EncoderThreads(width, height),
					     nullptr);
			}
		}
		const auto videoCaps = Owned<GstCaps>::adopt(
		    gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width,
					"height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, fps, 1, nullptr));
		gst_app_src_set_caps(GST_APP_SRC(video.get()), videoCaps.get());
		const auto audioCaps = Owned<GstCaps>::adopt(
		    gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
					"interleaved", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr));
		gst_app_src_set_caps(GST_APP_SRC(audio.get()), audioCaps.get());
	}

	static void negotiationNeeded(GstElement *webrtc, gpointer data)
	{
		auto *self = static_cast<State *>(data);
		// The promise carries a weak reference on the heap, freed by the last argument when the
		// promise goes, so an offer that comes late does not depend on the state being alive.
		GstPromise *promise = gst_promise_new_with_change_func(
		    offerMade, new std::weak_ptr<State>(self->weak_from_this()),
		    [](gpointer weak) { delete static_cast<std::weak_ptr<State> *>(weak); });
		g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
	}

	static void offerMade(GstPromise *promise, gpointer data)
	{
		// Locked before anything else: releasing the promise below can delete the weak reference
		// that `data` points to.
		const std::shared_ptr<State> self = static_cast<std::weak_ptr<State> *>(data)->lock();
		auto owned = Owned<GstPromise>::adopt(promise);
		Owned<GstWebRTCSessionDescription> offer;
		if (const GstStructure *reply = gst_promise_get_reply(promise)) {
			// The structure belongs to the promise, but this hands out a copy of the offer, which
			// stays valid after the promise is released.
			gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, offer.out(), nullptr);
		}
		owned.reset();
		if (!self) {
			return;
		}
		if (!offer) {
			self->fail("webrtcbin made no offer");
			return;
		}
		g_signal_emit_by_name(self->webrtc.get(), "set-local-description", offer.get(), nullptr);
		const auto text = qxrtc_glib::OwnedText::adopt(gst_sdp_message_as_text(offer->sdp));
		// The connection is used on the loop thread, so the offer's text is copied and sent from
		// there.
		self->later([sdp = std::string(text.get())](State &state) { state.sendOffer(sdp); });
	}

	static void iceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
	{
		// `candidate` is valid only during the signal, hence the copy into the posted task.
		static_cast<State *>(data)->later([mline, text = std::string(candidate)](State &state) {
			state.connection->trickle(state.handle, mline, {}, text);
		});
	}

	void sendOffer(const std::string &sdp)
	{
		const nlohmann::json body = {
		    {"request", "publish"}, {"audiocodec", "opus"}, {"videocodec", qxrtc_janus::videoCodecName(codec)}};
		connection->sendMessage(handle, body, nlohmann::json{{"type", "offer"}, {"sdp", sdp}},
					guarded([](State &self, const qxrtc_janus::Reply &reply) {
						// A successful reply without a session description is a failure too, as
						// there would be no answer to set.
						if (!reply.ok() || !reply.jsep) {
							return self.fail(describe("publish", reply));
						}
						self.setAnswer(reply.jsep->value("sdp", std::string()));
					}));
	}

	void setAnswer(const std::string &text)
	{
		Owned<GstSDPMessage> sdp;
		if (gst_sdp_message_new_from_text(text.c_str(), sdp.out()) != GST_SDP_OK) {
			return fail("Janus's answer is not SDP");
		}
		// The description takes over the SDP message, so `sdp` gives it up with `release`.
		const auto answer = Owned<GstWebRTCSessionDescription>::adopt(
		    gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp.release()));
		g_signal_emit_by_name(webrtc.get(), "set-remote-description", answer.get(), nullptr);
		// Trickled candidates are handled on this same thread, so none can slip in between the
		// flag and the replay: each was either queued before or is added directly afterwards.
		answered = true;
		for (const auto &[mline, candidate] : earlyRemote) {
			g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", mline, candidate.c_str());
		}
		earlyRemote.clear();
	}
};

BarePublisher::BarePublisher(qxrtc_janus::VideoCodec codec, int32_t width, int32_t height, int32_t fps)
    : state(std::make_shared<State>(loop, codec, width, height, fps))
{
}

BarePublisher::~BarePublisher()
{
	// The connection and the state belong to the loop thread, so they are taken down there. The
	// state also holds a reference to `loop`, so it must go before the loop stops.
	loop.run([this] {
		if (state->connection && state->connection->connected()) {
			state->connection->destroySession({});
		}
		state.reset();
	});
	loop.stop();
}

bool BarePublisher::publish(const std::string &name)
{
	loop.run([&] { state->start(name); });
	std::unique_lock lock(state->mutex);
	// The predicate is checked under the same mutex that `fail` and the media event take, so a
	// result that arrives before the wait begins is not missed.
	const bool done = state->changed.wait_for(lock, kWaitBound, [&] {
		return !state->failed.empty() || (state->receiving.count("audio") && state->receiving.count("video"));
	});
	// A recorded failure wins even if both kinds of media arrived; otherwise the text is empty on
	// success and names the timeout after 30 seconds.
	failure = !state->failed.empty() ? state->failed : done ? "" : "Janus received no media in time";
	return failure.empty();
}

void BarePublisher::pushVideo(const RtcVideoFrame &frame)
{
	// Null until the pipeline has been started; frames pushed before that are dropped.
	GstElement *source = state->videoSource.load();
	if (!source) {
		return;
	}
	GstBuffer *buffer = i420Buffer(frame);
	// Takes over the buffer, and blocks the calling thread while the source's queue is full.
	gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
}

void BarePublisher::pushAudio(const RtcAudioFrame &block)
{
	GstElement *source = state->audioSource.load();
	if (!source) {
		return;
	}
	// Two bytes for each S16LE sample: 960 samples of 2 channels make 3840 bytes. The block is
	// copied, so the caller may reuse its memory once the call returns.
	const size_t bytes = static_cast<size_t>(block.samplesPerChannel) * static_cast<size_t>(block.channels) * 2;
	gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_new_memdup(block.data, bytes));
}

} // namespace qxbench
