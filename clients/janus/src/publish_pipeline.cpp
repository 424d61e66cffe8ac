/*
 * Builds one GStreamer pipeline that encodes raw video and audio and publishes both through
 * webrtcbin. `pushVideo` and `pushAudio` copy records into pool slots; each track's `Feeder`
 * thread takes the slots and pushes them into its appsrc. Signals and promises of webrtcbin arrive
 * on other threads and are posted to the main loop, where offer, answer, candidates, peer state
 * and failure are handled. `start` comes first, `setAnswer` after the offer, and candidates wait
 * in `pendingCandidates` until the answer is taken. `stop` and `fail` both end in `halt`, after
 * which the pipeline cannot be started again.
 */
#include "publish_pipeline.h"

#include <algorithm>
#include <cstring>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include "qx_base/clean_text.h"
#include "media_encoding.h"
#include "qxrtc/video_frame_layout.h"
#include "qxrtc_glib/bus_watch.h"
#include "qxrtc_glib/main_loop.h"
#include "webrtc_ice.h"

namespace qxrtc_janus {
namespace {

using qxrtc_glib::Owned;

// Room for the encoder to fall behind and catch up without a drop: about a second of each
// track. A slot's memory is taken when it is first filled, so the slack costs memory only
// while it is in use.
constexpr size_t kVideoSlots = 32;
// With records of 20 ms, 64 slots hold 1.28 s of sound; with 10 ms, 0.64 s.
constexpr size_t kAudioSlots = 64;

// `start` looks the elements up by the names "webrtc", "video" and "audio" written here, and by
// "videosize" from the encoder's fragment.
std::string describe(VideoCodec codec, guint32 videoSsrc, guint32 audioSsrc)
{
	return "webrtcbin name=webrtc bundle-policy=max-bundle " + appSourceDescription("video") + " ! " +
	       videoEncodeDescription(codec, videoSsrc) + " ! webrtc. " + appSourceDescription("audio") + " ! " +
	       audioEncodeDescription(audioSsrc) + " ! webrtc.";
}

// Sets `layout` for the copy in `pushVideo`. Only the planes the layout has are checked, so a
// format of two planes may leave `dataV` null. A stride shorter than a row, which includes a
// negative one, is refused because the copy would read the wrong bytes. The limit of 8192 a side
// keeps an I420 or NV12 frame at 100663296 bytes or less.
bool readableVideo(const RtcVideoFrame &frame, const qxrtc::VideoFrameLayout *&layout)
{
	layout = qxrtc::videoFrameLayoutOf(frame.format);
	if (!layout || frame.width <= 0 || frame.height <= 0 || frame.width > 8192 || frame.height > 8192) {
		return false;
	}
	const uint8_t *planes[] = {frame.dataY, frame.dataU, frame.dataV};
	const int32_t strides[] = {frame.strideY, frame.strideU, frame.strideV};
	for (int plane = 0; plane < layout->planes; ++plane) {
		if (!planes[plane] || strides[plane] < layout->rowBytes(plane, frame.width)) {
			return false;
		}
	}
	return true;
}

// These ranges bound the copy in `pushAudio` at 48000 x 8 x 2 = 768000 bytes and keep the sample
// rate, by which the feeder divides, above zero.
bool readableAudio(const RtcAudioFrame &frame)
{
	return frame.format == qxrtc::kAudioFormatS16Interleaved && frame.data && frame.bytesPerSample == 2 &&
	       frame.channels >= 1 && frame.channels <= 8 && frame.samplesPerChannel > 0 &&
	       frame.samplesPerChannel <= 48000 && frame.sampleRate >= 8000 && frame.sampleRate <= 192000;
}

// A trickled candidate's text is one line of printable ASCII, as SDP writes it.
bool plausibleCandidate(unsigned mlineIndex, const std::string &candidate)
{
	if (mlineIndex >= PublishPipeline::kMediaLines || candidate.size() > PublishPipeline::kMaxCandidateBytes ||
	    candidate.rfind("candidate:", 0) != 0) {
		return false;
	}
	// Leaves out CR, LF and NUL, so the text stays one line and reaches webrtcbin whole through
	// `c_str()`.
	return std::all_of(candidate.begin(), candidate.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

PeerState peerStateOf(GstWebRTCPeerConnectionState connection, GstWebRTCICEConnectionState ice)
{
	// A failed ICE connection decides by itself, whatever the connection state still says.
	if (ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
		return PeerState::kFailed;
	}
	switch (connection) {
	case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
		return PeerState::kNew;
	case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
		return PeerState::kConnecting;
	case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
		// webrtcbin keeps "connected" while ICE has lost its pair.
		return ice == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED ? PeerState::kDisconnected
									   : PeerState::kConnected;
	case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
		return PeerState::kDisconnected;
	case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
		return PeerState::kFailed;
	case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
		return PeerState::kClosed;
	}
	// Reached only by a value outside the cases above; without a default label the compiler can
	// warn about a state left out.
	return PeerState::kNew;
}

GstVideoFormat gstFormatOf(int32_t format)
{
	// Whatever is not NV12 is treated as I420, so a further format in the frame layouts needs a
	// case here as well.
	return format == qxrtc::kVideoFormatNV12 ? GST_VIDEO_FORMAT_NV12 : GST_VIDEO_FORMAT_I420;
}

using WeakPipeline = std::weak_ptr<PublishPipeline>;

// What every signal handler and promise of a pipeline holds: a weak reference, set and read
// under a lock of ours, because webrtcbin calls from threads that GLib's locks (invisible to
// a thread sanitizer) hand it to.
class PipelineRef {
public:
	explicit PipelineRef(const WeakPipeline &pipeline)
	{
		std::lock_guard lock(mutex);
		weak = pipeline;
	}
	// The strong reference returned keeps the pipeline alive while a handler uses it; null means
	// that it is gone and the handler has nothing to do.
	std::shared_ptr<PublishPipeline> lock()
	{
		std::lock_guard guard(mutex);
		return weak.lock();
	}

private:
	std::mutex mutex;
	WeakPipeline weak; // guarded by `mutex`
};

// Signal closures and promises want different signatures for freeing their data, hence this
// function and `deleteRefPlain`. Each holder owns a `PipelineRef` of its own, freed once.
void deleteRef(gpointer data, GClosure *)
{
	delete static_cast<PipelineRef *>(data);
}

void deleteRefPlain(gpointer data)
{
	delete static_cast<PipelineRef *>(data);
}

} // namespace

// One track's appsrc and the thread that feeds it from the track's pool.
struct PublishPipeline::Feeder {
	Feeder(Owned<GstElement> source, size_t slots, bool isVideo)
	    : appsrc(std::move(source)), pool(std::make_shared<FramePool>(slots)), video(isVideo)
	{
	}
	~Feeder() { stop(); }

	void start()
	{
		thread = std::thread([this] { run(); });
	}

	void stop()
	{
		// Closed before the join, because `run` ends only when `take` returns null. A push blocked
		// in a full appsrc is not released by this: `halt` sets the elements to NULL state first.
		pool->close();
		if (thread.joinable()) {
			thread.join();
		}
	}

	void setFps(int32_t value)
	{
		std::lock_guard lock(fpsMutex);
		fps = value > 0 ? value : kDefaultFps;
		// Forgetting the shape makes the next record set the caps again, now with the new frame
		// rate, even if its size is unchanged.
		capsShape = FrameShape{};
	}

	// GStreamer calls this when the buffer's memory is freed, on whichever thread drops the last
	// reference. Until then the encoder may still read the bytes, so the slot must not be refilled
	// earlier.
	static void release(gpointer data)
	{
		auto *slot = static_cast<FramePool::Slot *>(data);
		slot->pool.load(std::memory_order_relaxed)->giveBack(slot);
	}

	// Leaves out `pts` and `samples`: they can change with every record but are not part of the
	// caps.
	bool sameCaps(const FrameShape &a, const FrameShape &b) const
	{
		return a.format == b.format && a.width == b.width && a.height == b.height &&
		       a.sampleRate == b.sampleRate && a.channels == b.channels;
	}

	void run()
	{
		while (FramePool::Slot *slot = pool->take()) {
			const FrameShape shape = slot->shape;
			GstClockTime duration = GST_CLOCK_TIME_NONE;
			{
				std::lock_guard lock(fpsMutex);
				// The format starts at -1, so the first record sets the caps before its buffer is
				// pushed; later ones do so only after a change of shape or frame rate.
				if (!sameCaps(shape, capsShape) || capsShape.format < 0) {
					Owned<GstCaps> caps;
					if (video) {
						caps = Owned<GstCaps>::adopt(gst_caps_new_simple(
						    "video/x-raw", "format", G_TYPE_STRING,
						    gst_video_format_to_string(gstFormatOf(shape.format)), "width",
						    G_TYPE_INT, shape.width, "height", G_TYPE_INT, shape.height,
						    "framerate", GST_TYPE_FRACTION, fps, 1, nullptr));
					} else {
						caps = Owned<GstCaps>::adopt(gst_caps_new_simple(
						    "audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
						    G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, shape.sampleRate,
						    "channels", G_TYPE_INT, shape.channels, nullptr));
					}
					gst_app_src_set_caps(GST_APP_SRC(appsrc.get()), caps.get());
					capsShape = shape;
				}
				// At 30 fps a frame lasts 33333333 ns; 480 samples at 48000 Hz last 10000000 ns.
				duration = video
					       ? gst_util_uint64_scale_int(GST_SECOND, 1, fps)
					       : gst_util_uint64_scale_int(GST_SECOND, shape.samples, shape.sampleRate);
			}
			// Wraps the slot's memory without copying it. The slot may be larger than the record,
			// so its full size is given as the maximum and `slot->size` as the valid part. Being
			// read-only, the memory is copied by an element that wants to write to it.
			GstBuffer *buffer =
			    gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, slot->bytes.data(),
							slot->bytes.size(), 0, slot->size, slot, &Feeder::release);
			GST_BUFFER_PTS(buffer) = shape.pts;
			GST_BUFFER_DURATION(buffer) = duration;
			// Takes the buffer whatever it returns; once flushing, the pool is closing.
			gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer);
		}
	}

	const Owned<GstElement> appsrc;
	const std::shared_ptr<FramePool> pool;
	const bool video;
	// `setFps` is called from outside the feeder's thread, while `run` reads the rate and the
	// shape on it.
	std::mutex fpsMutex;
	int32_t fps = kDefaultFps;          // guarded by `fpsMutex`
	FrameShape capsShape{.format = -1}; // guarded by `fpsMutex`
	std::thread thread;
};

// What the handlers of webrtcbin's signals reach the pipeline through.
struct PublishPipeline::Signals {
	static void negotiationNeeded(GstElement *, gpointer data)
	{
		if (const auto self = static_cast<PipelineRef *>(data)->lock()) {
			// The task takes a weak reference, as the others here do, so that a queued task does
			// not prolong the pipeline's life.
			self->mainLoop.post([weak = WeakPipeline(self)] {
				if (const auto pipeline = weak.lock()) {
					pipeline->onNegotiationNeeded();
				}
			});
		}
	}

	static void iceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
	{
		if (const auto self = static_cast<PipelineRef *>(data)->lock()) {
			// The text is copied because webrtcbin's string is only lent for the length of the
			// signal.
			self->mainLoop.post([weak = WeakPipeline(self), mline, text = std::string(candidate)] {
				if (const auto pipeline = weak.lock();
				    pipeline && pipeline->pipelineEvents.onCandidate) {
					pipeline->pipelineEvents.onCandidate(mline, text);
				}
			});
		}
	}

	static void gatheringState(GstElement *webrtc, GParamSpec *, gpointer data)
	{
		GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
		g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
		// The property changes on the way to completion too; only the end of gathering is passed
		// on.
		if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
			return;
		}
		if (const auto self = static_cast<PipelineRef *>(data)->lock()) {
			self->mainLoop.post([weak = WeakPipeline(self)] {
				if (const auto pipeline = weak.lock();
				    pipeline && pipeline->pipelineEvents.onGatheringDone) {
					pipeline->pipelineEvents.onGatheringDone();
				}
			});
		}
	}

	// webrtcbin's network sinks sync to the clock: a packet would wait there for its running
	// time (plus the latency webrtcbin configures), so a record stamped ahead of the clock
	// would wait too. A live encoder's packets are due when they are made: they go at once.
	static void elementAdded(GstBin *, GstBin *, GstElement *element, gpointer)
	{
		const GstElementFactory *factory = gst_element_get_factory(element);
		// Compares the factory's name, since an element's own name may carry a number or be set by
		// whoever made it.
		if (factory && std::strcmp(GST_OBJECT_NAME(factory), "nicesink") == 0) {
			g_object_set(element, "sync", FALSE, nullptr);
		}
	}

	// Serves the notifications of both properties and reads both each time, because `peerStateOf`
	// needs the pair. A change of both can thus post the same pair twice; `peerStatesRead` drops
	// the repeat.
	static void peerStates(GstElement *webrtc, GParamSpec *, gpointer data)
	{
		GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
		GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
		g_object_get(webrtc, "connection-state", &connection, "ice-connection-state", &ice, nullptr);
		if (const auto self = static_cast<PipelineRef *>(data)->lock()) {
			self->mainLoop.post([weak = WeakPipeline(self), connection, ice] {
				if (const auto pipeline = weak.lock()) {
					pipeline->peerStatesRead(connection, ice);
				}
			});
		}
	}

	// webrtcbin 1.22 replies nothing when it took the description and an "error" when not.
	static void remoteDescriptionSet(GstPromise *promise, gpointer data)
	{
		// The reference its maker handed to webrtcbin's call.
		auto owned = Owned<GstPromise>::adopt(promise);
		// Stays empty when the description was taken; `answerTaken` reads any text as a refusal.
		std::string refusal;
		// The promise has already changed state when this runs, so the wait returns at once.
		// Interrupted and expired promises carry no reply.
		if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
			refusal = "webrtcbin did not take the answer";
		} else if (const GstStructure *reply = gst_promise_get_reply(promise);
			   reply && gst_structure_has_field(reply, "error")) {
			qxrtc_glib::OwnedError error;
			gst_structure_get(reply, "error", G_TYPE_ERROR, error.out(), nullptr);
			refusal = std::string("webrtcbin refused the answer: ") +
				  (error && error->message ? error->message : "no reason given");
		}
		owned.reset();
		if (const auto self = static_cast<PipelineRef *>(data)->lock()) {
			self->mainLoop.post([weak = WeakPipeline(self), refusal = qx_text::clean(refusal)] {
				if (const auto pipeline = weak.lock()) {
					pipeline->answerTaken(refusal);
				}
			});
		}
	}

	static void offerCreated(GstPromise *promise, gpointer data)
	{
		// Taken before the promise is let go, since freeing the promise frees what `data` points
		// to.
		const auto self = static_cast<PipelineRef *>(data)->lock();
		auto owned = Owned<GstPromise>::adopt(promise);
		Owned<GstWebRTCSessionDescription> offer;
		// Without a reply or an offer in it, `offer` stays empty and the task below reports the
		// failure on the loop thread.
		if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
			if (const GstStructure *reply = gst_promise_get_reply(promise)) {
				gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, offer.out(),
						  nullptr);
			}
		}
		owned.reset();
		if (!self) {
			return;
		}
		// The rest on the main loop thread, where the pipeline's members are.
		const auto made = std::make_shared<Owned<GstWebRTCSessionDescription>>(std::move(offer));
		// A `std::function` must be copyable, so the offer travels in a shared pointer.
		self->mainLoop.post([weak = WeakPipeline(self), made] {
			const auto pipeline = weak.lock();
			if (!pipeline || pipeline->stopped) {
				return;
			}
			if (!*made) {
				pipeline->fail("webrtcbin made no offer");
				return;
			}
			// Set before the offer is handed out, as this is what starts the gathering. Candidates
			// are posted to the loop this task is running on, so they reach `onCandidate` after
			// `onOffer`.
			g_signal_emit_by_name(pipeline->webrtc.get(), "set-local-description", made->get(), nullptr);
			const std::string sdp =
			    qxrtc_glib::OwnedText::adopt(gst_sdp_message_as_text((*made)->sdp)).get();
			if (pipeline->pipelineEvents.onOffer) {
				pipeline->pipelineEvents.onOffer(sdp);
			}
		});
	}

	// On the thread that posts the message, which made it: the message is read where it was
	// written, and only the text of an error crosses to the main loop thread.
	static void busMessage(const WeakPipeline &weak, GstMessage *message)
	{
		// Only errors end the pipeline; warnings and state messages are ignored.
		if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) {
			return;
		}
		qxrtc_glib::OwnedError error;
		gst_message_parse_error(message, error.out(), nullptr);
		const GstObject *source = GST_MESSAGE_SRC(message);
		std::string why =
		    std::string(source && GST_OBJECT_NAME(source) ? GST_OBJECT_NAME(source) : "pipeline") + ": " +
		    (error && error->message ? error->message : "error");
		if (const auto self = weak.lock()) {
			self->mainLoop.post([weak = WeakPipeline(self), why = qx_text::clean(why)] {
				if (const auto pipeline = weak.lock()) {
					pipeline->fail(why);
				}
			});
		}
	}
};

// Only stores its arguments. The elements are made in `start`, which needs the object to be owned
// by a `shared_ptr` already, because it calls `weak_from_this`.
PublishPipeline::PublishPipeline(qxrtc_glib::MainLoop &loop, VideoCodec codec, std::optional<std::string> mediaAddress,
				 PipelineEvents events)
    : mainLoop(loop), videoCodec(codec), localAddress(std::move(mediaAddress)), pipelineEvents(std::move(events))
{
}

PublishPipeline::~PublishPipeline()
{
	// The feeder threads are joined before the elements go. The `Feeder` members are destroyed
	// after this body, so buffers freed with the elements can still give their slots back.
	stop();
	webrtc.reset();
	videoSize.reset();
	pipeline.reset();
}

// Builds the elements, connects the handlers and sets the pipeline playing, in that order, so that
// the first negotiation signal finds its handler. On false, `error` says why.
bool PublishPipeline::start(std::string &error)
{
	if (!gst_is_initialized()) {
		gst_init(nullptr, nullptr);
	}
	qxrtc_glib::OwnedError parseError;
	// Each track gets a random SSRC, which the fragments write into the RTP caps.
	const std::string description = describe(videoCodec, g_random_int(), g_random_int());
	pipeline = Owned<GstElement>::refSink(gst_parse_launch(description.c_str(), parseError.out()));
	// `gst_parse_launch` can return a pipeline and an error together, when it could build only a
	// part; that counts as failure too.
	if (!pipeline || parseError) {
		error = std::string("the media pipeline could not be made: ") +
			(parseError ? parseError->message : "unknown element");
		// `halt` returns early without a pipeline. Were this one kept, it would go on to use
		// feeders that were not made.
		pipeline.reset();
		return false;
	}
	GstBin *const bin = GST_BIN(pipeline.get());
	webrtc = Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "webrtc"));
	videoSize = Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "videosize"));
	video =
	    std::make_unique<Feeder>(Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "video")), kVideoSlots, true);
	audio =
	    std::make_unique<Feeder>(Owned<GstElement>::adopt(gst_bin_get_by_name(bin, "audio")), kAudioSlots, false);

	GArray *transceivers = nullptr;
	g_signal_emit_by_name(webrtc.get(), "get-transceivers", &transceivers);
	// A transceiver sends and receives by default. The direction is changed before the pipeline
	// plays, so that the first offer already says send-only.
	for (guint i = 0; transceivers && i < transceivers->len; ++i) {
		GstWebRTCRTPTransceiver *transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver *, i);
		g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
	}
	if (transceivers) {
		g_array_unref(transceivers);
	}
	// Done before the pipeline plays, and so before any candidate is gathered.
	confineIce(webrtc.get(), localAddress);

	// Makes a new `PipelineRef` for each connection: `deleteRef` frees one per handler, so a
	// shared one would be freed several times.
	const auto weak = [this] { return new PipelineRef(weak_from_this()); };
	g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(Signals::elementAdded), nullptr);
	g_signal_connect_data(webrtc.get(), "on-negotiation-needed", G_CALLBACK(Signals::negotiationNeeded), weak(),
			      deleteRef, GConnectFlags{});
	g_signal_connect_data(webrtc.get(), "on-ice-candidate", G_CALLBACK(Signals::iceCandidate), weak(), deleteRef,
			      GConnectFlags{});
	g_signal_connect_data(webrtc.get(), "notify::ice-gathering-state", G_CALLBACK(Signals::gatheringState), weak(),
			      deleteRef, GConnectFlags{});
	g_signal_connect_data(webrtc.get(), "notify::connection-state", G_CALLBACK(Signals::peerStates), weak(),
			      deleteRef, GConnectFlags{});
	g_signal_connect_data(webrtc.get(), "notify::ice-connection-state", G_CALLBACK(Signals::peerStates), weak(),
			      deleteRef, GConnectFlags{});
	busWatch.watch(
	    pipeline.get(),
	    [weak = WeakPipeline(weak_from_this())](GstMessage *message) { Signals::busMessage(weak, message); },
	    "the publishing pipeline's bus handler");

	// The feeders can start before the pipeline plays: they wait in `take` until a record is
	// queued.
	video->start();
	audio->start();
	// Only an immediate failure shows here. A change of state that fails later is reported on the
	// bus and reaches `fail` from there.
	if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
		error = "the media pipeline would not play";
		stop();
		return false;
	}
	return true;
}

void PublishPipeline::onNegotiationNeeded()
{
	if (stopped) {
		return;
	}
	// The promise owns its `PipelineRef`; `offerCreated` runs when webrtcbin replies and releases
	// the promise itself.
	GstPromise *promise =
	    gst_promise_new_with_change_func(Signals::offerCreated, new PipelineRef(weak_from_this()), deleteRefPlain);
	g_signal_emit_by_name(webrtc.get(), "create-offer", nullptr, promise);
}

void PublishPipeline::setAnswer(const std::string &answerSdp)
{
	if (stopped || failed || !webrtc || answerGiven) {
		return;
	}
	// Set before the text is looked at, so a malformed answer uses up the one attempt as well.
	answerGiven = true;
	Owned<GstSDPMessage> sdp;
	// A NUL would end the text early at `c_str()`, and only the part before it would be parsed.
	if (answerSdp.size() > kMaxSdpBytes || answerSdp.find('\0') != std::string::npos ||
	    gst_sdp_message_new_from_text(answerSdp.c_str(), sdp.out()) != GST_SDP_OK) {
		// Posted rather than called, so that `onError` does not run inside the caller's
		// `setAnswer`.
		mainLoop.post([weak = weak_from_this()] {
			if (const auto self = weak.lock()) {
				self->fail("Janus's answer is not SDP");
			}
		});
		return;
	}
	// The answer's own candidates go with the trickled ones, once webrtcbin took the answer:
	// given one by one, those of a bundled m-line count too.
	std::vector<std::pair<unsigned, std::string>> candidates;
	for (guint m = 0; m < gst_sdp_message_medias_len(sdp.get()); ++m) {
		const GstSDPMedia *media = gst_sdp_message_get_media(sdp.get(), m);
		for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
			const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
			if (attribute->key && std::strcmp(attribute->key, "candidate") == 0 && attribute->value) {
				// SDP splits the attribute at its first colon, so the prefix is put back. A
				// candidate in the second media section becomes the pair of index 1 and
				// "candidate:" followed by the value.
				candidates.emplace_back(m, std::string("candidate:") + attribute->value);
			}
		}
	}
	// They go in front of those trickled so far, so they are added first.
	pendingCandidates.insert(pendingCandidates.begin(), candidates.begin(), candidates.end());
	// The description takes over the message, which is why the candidates were read out before.
	const auto answer = Owned<GstWebRTCSessionDescription>::adopt(
	    gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp.release()));
	GstPromise *promise = gst_promise_new_with_change_func(Signals::remoteDescriptionSet,
							       new PipelineRef(weak_from_this()), deleteRefPlain);
	g_signal_emit_by_name(webrtc.get(), "set-remote-description", answer.get(), promise);
}

void PublishPipeline::answerTaken(const std::string &refusal)
{
	if (stopped || failed) {
		return;
	}
	if (!refusal.empty()) {
		fail(refusal);
		return;
	}
	// From here on `addRemoteCandidate` passes candidates straight to webrtcbin.
	remoteSet = true;
	// Moved to a local list first, so the loop does not walk a member that could change under it;
	// `clear` gives the moved-from vector a definite empty state.
	std::vector<std::pair<unsigned, std::string>> kept = std::move(pendingCandidates);
	pendingCandidates.clear();
	for (const auto &[mline, candidate] : kept) {
		addCandidateNow(mline, candidate);
	}
}

void PublishPipeline::addRemoteCandidate(unsigned mlineIndex, const std::string &candidate)
{
	if (stopped || failed || !webrtc || !plausibleCandidate(mlineIndex, candidate)) {
		return;
	}
	// Candidates may overtake the answer. Until it is taken they are kept, up to
	// `kMaxPendingCandidates`; further ones are dropped without a count.
	if (remoteSet) {
		addCandidateNow(mlineIndex, candidate);
	} else if (pendingCandidates.size() < kMaxPendingCandidates) {
		pendingCandidates.emplace_back(mlineIndex, candidate);
	}
}

void PublishPipeline::addCandidateNow(unsigned mlineIndex, const std::string &candidate)
{
	g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", mlineIndex, candidate.c_str());
	// `stats` may be called from another thread, so the count has a lock of its own.
	std::lock_guard lock(countMutex);
	++counts.remoteCandidates;
}

void PublishPipeline::peerStatesRead(int connectionState, int iceState)
{
	if (stopped || failed) {
		return;
	}
	const PeerState state = peerStateOf(static_cast<GstWebRTCPeerConnectionState>(connectionState),
					    static_cast<GstWebRTCICEConnectionState>(iceState));
	// Only changes are reported: if connected is read twice in a row, `onPeerState` hears it once.
	if (state == peerState) {
		return;
	}
	peerState = state;
	if (pipelineEvents.onPeerState) {
		pipelineEvents.onPeerState(state);
	}
}

void PublishPipeline::fail(const std::string &why)
{
	if (stopped || failed) {
		return;
	}
	// Set before `halt`, so only the first failure is reported, and none after a `stop`. `onError`
	// comes last and finds the pipeline already halted.
	failed = true;
	halt();
	if (pipelineEvents.onError) {
		pipelineEvents.onError(why);
	}
}

// Changes size, frame rate and keyframe distance while the pipeline runs. A size out of range
// leaves the encoded size as it was, while a rate out of range becomes the default. For 640x360 at
// 15 fps, the capsfilter asks for that size, keyframes are at most 30 frames apart and VP8 gets
// one thread; 300 fps counts as 30, with 60 frames between keyframes.
void PublishPipeline::setVideoProfile(int32_t width, int32_t height, int32_t fps)
{
	if (stopped || failed || !videoSize) {
		return;
	}
	if (width > 0 && height > 0 && width <= kMaxVideoSide && height <= kMaxVideoSide) {
		const auto caps = Owned<GstCaps>::adopt(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width,
									    "height", G_TYPE_INT, height, nullptr));
		// videoscale adapts to these caps, so the pushed frames may keep their own size.
		g_object_set(videoSize.get(), "caps", caps.get(), nullptr);
	}
	const int32_t rate = fps > 0 && fps <= kMaxFps ? fps : kDefaultFps;
	video->setFps(rate);
	if (const auto encoder = Owned<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "encoder"))) {
		const int keyframes = rate * kKeyframeSeconds;
		g_object_set(encoder.get(), videoCodec == VideoCodec::kH264 ? "key-int-max" : "keyframe-max-dist",
			     keyframes, nullptr);
		// Only VP8 has its threads changed with the size; x264enc keeps the number from its
		// description.
		if (videoCodec == VideoCodec::kVp8 && width > 0 && height > 0 && width <= kMaxVideoSide &&
		    height <= kMaxVideoSide) {
			g_object_set(encoder.get(), "threads", vp8EncoderThreads(width, height), nullptr);
		}
	}
}

void PublishPipeline::stop()
{
	halt();
}

// Ends the media once; later calls return at once. The order matters: close the pools, remove the
// handlers, set the elements to NULL state, then join the feeders. Joining before the state change
// could wait forever for a feeder blocked in its appsrc.
void PublishPipeline::halt()
{
	if (stopped || !pipeline) {
		return;
	}
	// Set first, so that tasks which check it, such as a late offer or answer, do nothing.
	stopped = true;
	video->pool->close();
	audio->pool->close();
	busWatch.remove();
	g_signal_handlers_disconnect_by_func(pipeline.get(), reinterpret_cast<gpointer>(Signals::elementAdded),
					     nullptr);
	// Each handler's reference goes with it.
	for (const auto handler :
	     {reinterpret_cast<gpointer>(Signals::negotiationNeeded), reinterpret_cast<gpointer>(Signals::iceCandidate),
	      reinterpret_cast<gpointer>(Signals::gatheringState), reinterpret_cast<gpointer>(Signals::peerStates)}) {
		// Matching by function alone removes all connections of a handler, which `peerStates`
		// needs: it is connected to two properties.
		g_signal_handlers_disconnect_matched(webrtc.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler,
						     nullptr);
	}
	// Unblocks a feeder waiting in its appsrc. The elements stay until the pipeline goes: a
	// push may still be reaching the pools.
	gst_element_set_state(pipeline.get(), GST_STATE_NULL);
	video->stop();
	audio->stop();
	pendingCandidates.clear();
}

// Turns a host timestamp in nanoseconds into the pipeline's running time, keeping the spacing of
// the timestamps rather than that of their arrival. Both tracks share `hostAhead`, which keeps
// sound and picture aligned, while `nextOfTrack` belongs to one track.
uint64_t PublishPipeline::runningTimeOf(uint64_t hostTimestamp, uint64_t &nextOfTrack)
{
	auto clock = Owned<GstClock>::adopt(gst_element_get_clock(pipeline.get()));
	std::lock_guard lock(timeMutex);
	if (!clock) {
		// Not playing yet: nothing to place the record against.
		return nextOfTrack++;
	}
	const GstClockTime time = gst_clock_get_time(clock.get());
	const GstClockTime base = gst_element_get_base_time(pipeline.get());
	clock.reset();
	const GstClockTime now = time > base ? time - base : 0;
	// Wraps only for timestamps beyond 292 years, which merely pins the track's time.
	const auto host = static_cast<int64_t>(hostTimestamp);
	const int64_t ahead = host - static_cast<int64_t>(now);
	// The largest lead seen is kept. Host time 1000 ms at running time 200 ms gives a lead of 800
	// ms and a result of 200. Host time 1033 arriving late, at 250, leads by only 783: the lead
	// stays 800 and the result is 233. Host time 1100 at 280 raises it to 820 and gives 280. So
	// `running` never lies ahead of the clock.
	if (!hostAheadSet || ahead > hostAhead) {
		hostAheadSet = true;
		hostAhead = ahead;
	}
	const int64_t running = host - hostAhead;
	// A raised offset moves later records back: a track's time still never goes back.
	const uint64_t pts = std::max(running > 0 ? static_cast<uint64_t>(running) : 0, nextOfTrack);
	// If a raised lead would put a record before its predecessor, it gets the predecessor's time
	// plus 1 ns.
	nextOfTrack = pts + 1;
	return pts;
}

// Copies the frame into a slot, stamps it and queues it; the caller's planes are not needed after
// the return. An unreadable frame counts as rejected. One that comes before `start`, or for which
// the pool has no slot, is in neither of the two counts.
void PublishPipeline::pushVideo(const RtcVideoFrame &frame)
{
	const qxrtc::VideoFrameLayout *layout = nullptr;
	if (!readableVideo(frame, layout)) {
		std::lock_guard lock(countMutex);
		++counts.videoRejected;
		return;
	}
	if (!video) {
		return;
	}
	GstVideoInfo info;
	// Gives GStreamer's default layout, which downstream elements assume because the caps name no
	// strides. For I420 at 1280x720 the strides are 1280, 640 and 640, the offsets 0, 921600 and
	// 1152000, and the size is 1382400 bytes.
	gst_video_info_set_format(&info, gstFormatOf(frame.format), static_cast<guint>(frame.width),
				  static_cast<guint>(frame.height));
	FramePool::Slot *slot = video->pool->acquire(GST_VIDEO_INFO_SIZE(&info));
	if (!slot) {
		return;
	}
	const uint8_t *planes[] = {frame.dataY, frame.dataU, frame.dataV};
	const int32_t strides[] = {frame.strideY, frame.strideU, frame.strideV};
	for (int plane = 0; plane < layout->planes; ++plane) {
		const auto rowBytes = static_cast<size_t>(layout->rowBytes(plane, frame.width));
		const int32_t rows = layout->rows(plane, frame.height);
		uint8_t *target = slot->bytes.data() + GST_VIDEO_INFO_PLANE_OFFSET(&info, plane);
		const auto targetStride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, plane));
		const uint8_t *source = planes[plane];
		// Copied row by row, since the caller's stride and the target's may differ; only the row's
		// own bytes are read, not the padding.
		for (int32_t row = 0; row < rows; ++row) {
			std::memcpy(target + static_cast<size_t>(row) * targetStride,
				    source + static_cast<ptrdiff_t>(row) * strides[plane], rowBytes);
		}
	}
	// The shape and the time are complete before `queue`, which hands the slot to the feeder's
	// thread; it must not be touched afterwards.
	slot->shape = FrameShape{.format = frame.format, .width = frame.width, .height = frame.height};
	slot->shape.pts = runningTimeOf(frame.timestamp, nextVideoPts);
	video->pool->queue(slot);
	std::lock_guard lock(countMutex);
	++counts.videoPushed;
}

void PublishPipeline::pushAudio(const RtcAudioFrame &frame)
{
	if (!readableAudio(frame)) {
		std::lock_guard lock(countMutex);
		++counts.audioRejected;
		return;
	}
	if (!audio) {
		return;
	}
	// Two bytes for each sample of each channel: 480 samples of stereo make 1920 bytes.
	// Interleaved sound is one block, so one copy is enough.
	const size_t bytes = static_cast<size_t>(frame.samplesPerChannel) * static_cast<size_t>(frame.channels) * 2;
	FramePool::Slot *slot = audio->pool->acquire(bytes);
	if (!slot) {
		return;
	}
	std::memcpy(slot->bytes.data(), frame.data, bytes);
	slot->shape =
	    FrameShape{.sampleRate = frame.sampleRate, .channels = frame.channels, .samples = frame.samplesPerChannel};
	slot->shape.pts = runningTimeOf(frame.timestamp, nextAudioPts);
	audio->pool->queue(slot);
	std::lock_guard lock(countMutex);
	++counts.audioPushed;
}

// The counts and the two pools are read one after another under separate locks, so they may differ
// by a record in flight. Before `start` there are no pools, and their figures keep their initial
// values.
PipelineStats PublishPipeline::stats() const
{
	PipelineStats copy;
	{
		std::lock_guard lock(countMutex);
		copy = counts;
	}
	if (video) {
		copy.videoPool = video->pool->stats();
	}
	if (audio) {
		copy.audioPool = audio->pool->stats();
	}
	return copy;
}

} // namespace qxrtc_janus
