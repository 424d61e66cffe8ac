/*
 * Answers a remote SDP offer through webrtcbin and turns the tracks that arrive into raw frames
 * for the owner's callbacks. start() builds and plays the pipeline; answerOffer() sets the offer,
 * whose promise asks for an answer, whose own promise sets that answer locally and hands out its
 * text. Behind each source pad of webrtcbin goes a decodebin, and behind each decoded audio or
 * video pad a converting branch that ends in an appsink. Promises hold the shared state weakly,
 * signal handlers by plain pointer, and its `stopped` flag silences the callbacks once stop() has
 * begun.
 */
#include "receive_pipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "qxrtc_glib/bus_watch.h"
#include "qxrtc_glib/gst_owned.h"
#include "webrtc_ice.h"

namespace qxview {
namespace {

using qxrtc_glib::Owned;

// The caps fix the layout that onVideoSample reads without checking. With sync=false a frame is
// handed out as soon as it is decoded instead of at its presentation time.
constexpr const char *kVideoBranch = "queue ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false";
constexpr const char *kAudioBranch = "queue ! audioconvert ! audioresample ! "
				     "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2 ! "
				     "appsink name=sink sync=false";
// These two must match the caps in kAudioBranch: onAudioSample reports them and does not ask the
// sample.
constexpr int32_t kAudioChannels = 2;
constexpr int32_t kAudioRate = 48000;

// A track's buffer times from its first buffer: the viewer's clock starts with the media.
class TrackClock {
public:
	// If the first buffer is at 5 s, it gives 0 and one at 5.02 s gives 20000000. A time before
	// the first gives 0, and a buffer without a time repeats the last result.
	uint64_t relative(GstClockTime pts)
	{
		if (!GST_CLOCK_TIME_IS_VALID(pts)) {
			return last;
		}
		if (!started) {
			started = true;
			first = pts;
		}
		last = pts >= first ? pts - first : 0;
		return last;
	}

private:
	bool started = false;
	GstClockTime first = 0;
	uint64_t last = 0;
};

} // namespace

// What the public object and the GStreamer callbacks share. Signal handlers, appsinks and the bus
// handler get it as a plain pointer, so the pipeline must be shut down before it goes; promises
// get a weak pointer because their reply can come later than that.
struct ReceivePipeline::Shared : std::enable_shared_from_this<Shared> {
	ReceiveEvents events;
	std::optional<std::string> localAddress;
	Owned<GstElement> pipeline;
	// Held by `pipeline` (a bin holds its children).
	GstElement *webrtc = nullptr;
	qxrtc_glib::BusWatch bus;
	// Raised once, by stop(), and never lowered; atomic because streaming threads read it while
	// the owner's thread writes it.
	std::atomic<bool> stopped{false};
	// Each touched by its track's streaming thread alone.
	TrackClock videoClock;
	TrackClock audioClock;

	// Remote candidates wait here until webrtcbin took the offer (its promise's thread).
	std::mutex candidateMutex;
	// Both flags are false until the offer is settled, and from then on exactly one of them is
	// true.
	bool offerTaken = false;                                      // guarded by candidateMutex
	bool offerRefused = false;                                    // guarded by candidateMutex
	std::vector<std::pair<unsigned, std::string>> heldCandidates; // guarded by candidateMutex
	std::atomic<unsigned> candidatesAdded{0};

	// Tells the owner of a failure from whichever thread it happens on. After stop() it is silent,
	// so errors caused by the shutdown are not reported.
	void fail(const std::string &why) noexcept
	{
		try {
			if (!stopped.load() && events.onError) {
				events.onError(why);
			}
		} catch (...) {
			// The owner's own error callback failed: nothing is left to tell.
		}
	}

	// Calls an event callback from a GStreamer thread; what it throws becomes onError.
	template <class F> void deliver(F &&call) noexcept
	{
		// Nothing may be thrown through GStreamer's C code, which cannot unwind it, so each
		// exception is caught here.
		try {
			if (!stopped.load()) {
				call();
			}
		} catch (const std::exception &e) {
			fail(std::string("the viewer failed on received media: ") + e.what());
		} catch (...) {
			fail("the viewer failed on received media");
		}
	}

	// The signal returns no result, so the count is of candidates handed over, not of those that
	// proved usable.
	void addCandidate(unsigned mlineIndex, const std::string &candidate)
	{
		g_signal_emit_by_name(webrtc, "add-ice-candidate", mlineIndex, candidate.c_str());
		candidatesAdded.fetch_add(1);
	}

	// The offer is set (or refused): the held candidates go to webrtcbin (or are dropped).
	void offerSettled(bool taken)
	{
		std::vector<std::pair<unsigned, std::string>> held;
		{
			// The list is taken and the flags are set in one step, so no candidate can be added to
			// the list after it was emptied. The signals are emitted after the lock is released,
			// so webrtcbin never runs under this mutex.
			std::lock_guard lock(candidateMutex);
			offerTaken = taken;
			offerRefused = !taken;
			held.swap(heldCandidates);
		}
		if (taken) {
			for (const auto &[mline, candidate] : held) {
				addCandidate(mline, candidate);
			}
		}
	}

	void addBranch(GstPad *decoded);

	static void onPadAdded(GstElement *element, GstPad *pad, gpointer data);
	static void onDecodedPad(GstElement *element, GstPad *pad, gpointer data);
	static void onIceCandidate(GstElement *element, guint mline, gchar *candidate, gpointer data);
	static void onGatheringState(GstElement *element, GParamSpec *, gpointer data);
	static void onRemoteSet(GstPromise *promise, gpointer data);
	static void onAnswerCreated(GstPromise *promise, gpointer data);
	void onBusMessage(GstMessage *message) noexcept;
	static GstFlowReturn onVideoSample(GstAppSink *sink, gpointer data);
	static GstFlowReturn onAudioSample(GstAppSink *sink, gpointer data);

	// A promise's hold on the pipeline: its reply may come after the pipeline is gone.
	using Weak = std::weak_ptr<Shared>;
	static void deleteWeak(gpointer data) { delete static_cast<Weak *>(data); }
	// Null stands both for a state that is gone and for one that has stopped, so a reply has one
	// case to check. Otherwise the returned pointer keeps the state alive for the rest of the
	// callback.
	static std::shared_ptr<Shared> lockWeak(gpointer data)
	{
		auto shared = static_cast<Weak *>(data)->lock();
		return shared && !shared->stopped.load() ? shared : nullptr;
	}
};

void ReceivePipeline::Shared::onPadAdded(GstElement *, GstPad *pad, gpointer data)
{
	auto *self = static_cast<Shared *>(data);
	// Only source pads carry received media; webrtcbin can also add sink pads, which need no
	// decoder.
	if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || self->stopped.load()) {
		return;
	}
	GstElement *decoder = gst_element_factory_make("decodebin", nullptr);
	// Connected before the decoder gets any data, or its first decoded pad could be missed.
	g_signal_connect(decoder, "pad-added", G_CALLBACK(onDecodedPad), self);
	gst_bin_add(GST_BIN(self->pipeline.get()), decoder);
	// An element added to a running bin does not take over the bin's state by itself and would
	// stay idle without this.
	gst_element_sync_state_with_parent(decoder);
	const auto sink = Owned<GstPad>::adopt(gst_element_get_static_pad(decoder, "sink"));
	if (gst_pad_link(pad, sink.get()) != GST_PAD_LINK_OK) {
		self->fail("cannot decode a stream of the room");
	}
}

void ReceivePipeline::Shared::onDecodedPad(GstElement *, GstPad *pad, gpointer data)
{
	static_cast<Shared *>(data)->addBranch(pad);
}

// Chooses the branch by the media type of the decoded pad, "video/x-raw" for example, and links it
// into the running pipeline. It runs once for each pad that decodebin adds.
void ReceivePipeline::Shared::addBranch(GstPad *decoded)
{
	// Current caps exist only once the pad has negotiated; before that, the caps it could produce
	// are enough to tell audio from video.
	auto caps = Owned<GstCaps>::adopt(gst_pad_get_current_caps(decoded));
	if (!caps) {
		caps = Owned<GstCaps>::adopt(gst_pad_query_caps(decoded, nullptr));
	}
	const GstStructure *structure =
	    caps && gst_caps_get_size(caps.get()) > 0 ? gst_caps_get_structure(caps.get(), 0) : nullptr;
	// A copy, because the structure and its name belong to the caps, which are released next.
	const std::string kind = structure ? gst_structure_get_name(structure) : "";
	caps.reset();
	const bool video = kind.rfind("video/", 0) == 0;
	// Other kinds of stream stay unlinked, and this is not reported as an error.
	if (!video && kind.rfind("audio/", 0) != 0) {
		return;
	}
	qxrtc_glib::OwnedError error;
	// TRUE makes the queue's unlinked input a ghost pad of the branch. That pad is called "sink",
	// like the appsink element, but one is looked up as a pad and the other as an element.
	GstElement *branch = gst_parse_bin_from_description(video ? kVideoBranch : kAudioBranch, TRUE, error.out());
	if (!branch) {
		fail(std::string("cannot make the decoding branch: ") + (error ? error->message : "?"));
		return;
	}
	{
		const auto sink = Owned<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(branch), "sink"));
		GstAppSinkCallbacks callbacks{};
		callbacks.new_sample = video ? onVideoSample : onAudioSample;
		// Set before the branch is added and started, so that no sample comes without a handler.
		// The branch keeps the appsink alive after the local reference is dropped.
		gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);
	}
	gst_bin_add(GST_BIN(pipeline.get()), branch);
	gst_element_sync_state_with_parent(branch);
	const auto input = Owned<GstPad>::adopt(gst_element_get_static_pad(branch, "sink"));
	// Linked last: data then flows only into a branch that has already been brought to the
	// pipeline's state.
	if (gst_pad_link(decoded, input.get()) != GST_PAD_LINK_OK) {
		fail("cannot link the decoded " + kind);
	}
}

void ReceivePipeline::Shared::onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
{
	auto *self = static_cast<Shared *>(data);
	if (self->events.onCandidate) {
		self->deliver([&] { self->events.onCandidate(mline, candidate ? candidate : ""); });
	}
}

void ReceivePipeline::Shared::onGatheringState(GstElement *element, GParamSpec *, gpointer data)
{
	auto *self = static_cast<Shared *>(data);
	GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
	g_object_get(element, "ice-gathering-state", &state, nullptr);
	if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && self->events.onCandidate) {
		self->deliver([&] { self->events.onCandidate(0, {}); });
	}
}

void ReceivePipeline::Shared::onRemoteSet(GstPromise *promise, gpointer data)
{
	// The reference its maker handed to webrtcbin's call.
	auto owned = Owned<GstPromise>::adopt(promise);
	// This handler is called once the promise is settled, so the wait returns at once and only
	// reads the result.
	const GstPromiseResult result = gst_promise_wait(promise);
	// webrtcbin answers a refused description with an "error" in the reply.
	qxrtc_glib::OwnedError refusal;
	if (result == GST_PROMISE_RESULT_REPLIED) {
		if (const GstStructure *reply = gst_promise_get_reply(promise);
		    reply && gst_structure_has_field(reply, "error")) {
			gst_structure_get(reply, "error", G_TYPE_ERROR, refusal.out(), nullptr);
			// The field is there but gave no GError: a general error takes its place, so that the
			// offer still counts as refused.
			if (!refusal) {
				refusal.reset(g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "refused"));
			}
		}
	}
	owned.reset();
	const auto self = lockWeak(data);
	// A promise that was interrupted or expired counts as not taken, just as a refusal does.
	const bool taken = result == GST_PROMISE_RESULT_REPLIED && !refusal;
	if (self) {
		// Done before the failure is told or the answer is asked for: the waiting candidates are
		// either handed over or dropped by then.
		self->offerSettled(taken);
	}
	if (!self || !taken) {
		if (self) {
			self->fail(refusal ? std::string("the room's offer was refused: ") + refusal->message
					   : std::string("the room's offer was not taken"));
		}
		return;
	}
	// The answer's promise gets a weak pointer of its own, since the one in `data` belongs to the
	// first promise and goes with it.
	GstPromise *answer = gst_promise_new_with_change_func(onAnswerCreated, new Weak(self), deleteWeak);
	g_signal_emit_by_name(self->webrtc, "create-answer", nullptr, answer);
}

void ReceivePipeline::Shared::onAnswerCreated(GstPromise *promise, gpointer data)
{
	auto owned = Owned<GstPromise>::adopt(promise);
	Owned<GstWebRTCSessionDescription> answer;
	if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
		if (const GstStructure *reply = gst_promise_get_reply(promise)) {
			gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, answer.out(), nullptr);
		}
	}
	owned.reset();
	const auto self = lockWeak(data);
	if (!self || !answer) {
		if (self) {
			self->fail("no answer to the room's offer");
		}
		return;
	}
	// webrtcbin gathers its local candidates once it has a local description. No promise is
	// passed, so the outcome of this step is not waited for.
	g_signal_emit_by_name(self->webrtc, "set-local-description", answer.get(), nullptr);
	// Copied into a string before the description that holds the SDP is released.
	const std::string sdp = qxrtc_glib::OwnedText::adopt(gst_sdp_message_as_text(answer->sdp)).get();
	answer.reset();
	if (self->events.onAnswer) {
		self->deliver([&] { self->events.onAnswer(sdp); });
	}
}

void ReceivePipeline::Shared::onBusMessage(GstMessage *message) noexcept
{
	// Only errors end up with the owner, prefixed with the name of the element that posted them;
	// other messages are ignored.
	if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
		qxrtc_glib::OwnedError error;
		gst_message_parse_error(message, error.out(), nullptr);
		const char *source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
		fail(std::string(source ? source : "pipeline") + ": " + (error ? error->message : "error"));
	}
}

GstFlowReturn ReceivePipeline::Shared::onVideoSample(GstAppSink *sink, gpointer data)
{
	auto *self = static_cast<Shared *>(data);
	const auto sample = Owned<GstSample>::adopt(gst_app_sink_pull_sample(sink));
	// No sample means that the stream has ended or the sink is shutting down.
	if (!sample) {
		return GST_FLOW_EOS;
	}
	GstBuffer *buffer = gst_sample_get_buffer(sample.get());
	GstVideoInfo info;
	GstVideoFrame mapped;
	// A buffer that cannot be read as video is skipped, and the stream goes on with the next one.
	if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get())) &&
	    gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) {
		RtcVideoFrame frame{};
		frame.format = qxrtc::kVideoFormatI420;
		frame.width = GST_VIDEO_FRAME_WIDTH(&mapped);
		frame.height = GST_VIDEO_FRAME_HEIGHT(&mapped);
		frame.dataY = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
		frame.dataU = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 1));
		frame.dataV = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 2));
		// Strides come from the mapped frame because rows can be padded: in GStreamer's default
		// I420 layout a width of 642 has a luma stride of 644 and chroma strides of 324.
		frame.strideY = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
		frame.strideU = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 1);
		frame.strideV = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 2);
		frame.timestamp = self->videoClock.relative(GST_BUFFER_PTS(buffer));
		if (self->events.onVideo) {
			self->deliver([&] { self->events.onVideo(frame); });
		}
		// The plane pointers end here, which is why a frame is valid during the callback only.
		// deliver() throws nothing, so the unmapping is always reached.
		gst_video_frame_unmap(&mapped);
	}
	return GST_FLOW_OK;
}

GstFlowReturn ReceivePipeline::Shared::onAudioSample(GstAppSink *sink, gpointer data)
{
	auto *self = static_cast<Shared *>(data);
	const auto sample = Owned<GstSample>::adopt(gst_app_sink_pull_sample(sink));
	if (!sample) {
		return GST_FLOW_EOS;
	}
	GstBuffer *buffer = gst_sample_get_buffer(sample.get());
	GstMapInfo map;
	if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
		RtcAudioFrame frame{};
		frame.format = qxrtc::kAudioFormatS16Interleaved;
		frame.bytesPerSample = 2;
		frame.channels = kAudioChannels;
		frame.sampleRate = kAudioRate;
		// One sample of both channels takes 4 bytes: a buffer of 3840 bytes holds 960 per channel,
		// which is 20 ms at 48000 Hz.
		frame.samplesPerChannel = static_cast<int32_t>(map.size / (2 * kAudioChannels));
		frame.data = map.data;
		frame.timestamp = self->audioClock.relative(GST_BUFFER_PTS(buffer));
		if (frame.samplesPerChannel > 0 && self->events.onAudio) {
			self->deliver([&] { self->events.onAudio(frame); });
		}
		gst_buffer_unmap(buffer, &map);
	}
	return GST_FLOW_OK;
}

ReceivePipeline::ReceivePipeline(ReceiveEvents events, std::optional<std::string> localAddress)
    : shared(std::make_shared<Shared>())
{
	shared->events = std::move(events);
	shared->localAddress = std::move(localAddress);
}

ReceivePipeline::~ReceivePipeline()
{
	stop();
}

bool ReceivePipeline::start()
{
	Shared &self = *shared;
	self.pipeline = Owned<GstElement>::refSink(gst_pipeline_new("view"));
	// A plain pointer, used for signals as long as the pipeline lives; the bin takes over the
	// reference when the element is added.
	self.webrtc = gst_element_factory_make("webrtcbin", "webrtc");
	if (!self.pipeline || !self.webrtc) {
		self.fail("GStreamer's webrtcbin is missing (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
		return false;
	}
	gst_util_set_object_arg(G_OBJECT(self.webrtc), "bundle-policy", "max-bundle");
	gst_bin_add(GST_BIN(self.pipeline.get()), self.webrtc);
	qxrtc_janus::confineIce(self.webrtc, self.localAddress);
	// Connected, like the ICE settings above, before the pipeline plays, so that no pad or
	// candidate passes unseen.
	g_signal_connect(self.webrtc, "pad-added", G_CALLBACK(Shared::onPadAdded), &self);
	g_signal_connect(self.webrtc, "on-ice-candidate", G_CALLBACK(Shared::onIceCandidate), &self);
	g_signal_connect(self.webrtc, "notify::ice-gathering-state", G_CALLBACK(Shared::onGatheringState), &self);
	self.bus.watch(
	    self.pipeline.get(), [&self](GstMessage *message) { self.onBusMessage(message); },
	    "the viewer's bus handler");
	// Only a failure known at once shows here; one during the asynchronous part of the start
	// arrives as a bus error.
	if (gst_element_set_state(self.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
		self.fail("the receiving pipeline does not start");
		return false;
	}
	return true;
}

void ReceivePipeline::answerOffer(const std::string &offerSdp)
{
	Owned<GstSDPMessage> sdp;
	gst_sdp_message_new_from_text(offerSdp.c_str(), sdp.out());
	// GStreamer's parser takes any text; an offer of no media is none.
	if (!sdp || !shared->webrtc || gst_sdp_message_medias_len(sdp.get()) == 0) {
		shared->fail("the room's offer cannot be read");
		return;
	}
	// The description takes over the parsed message, hence the release().
	const auto offer = Owned<GstWebRTCSessionDescription>::adopt(
	    gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release()));
	GstPromise *promise =
	    gst_promise_new_with_change_func(Shared::onRemoteSet, new Shared::Weak(shared), Shared::deleteWeak);
	// Only begins the exchange: the outcome comes to onRemoteSet, and a failure from there on is
	// told through onError.
	g_signal_emit_by_name(shared->webrtc, "set-remote-description", offer.get(), promise);
}

void ReceivePipeline::addRemoteCandidate(unsigned mlineIndex, const std::string &candidate)
{
	if (!shared->webrtc || shared->stopped.load()) {
		return;
	}
	{
		// Checking the flags and storing the candidate under one lock leaves no gap in which
		// offerSettled() could empty the list between the two. The direct handover below happens
		// outside the lock.
		std::lock_guard lock(shared->candidateMutex);
		if (shared->offerRefused) {
			return;
		}
		if (!shared->offerTaken) {
			shared->heldCandidates.emplace_back(mlineIndex, candidate);
			return;
		}
	}
	shared->addCandidate(mlineIndex, candidate);
}

unsigned ReceivePipeline::remoteCandidatesAdded() const
{
	return shared->candidatesAdded.load();
}

void ReceivePipeline::stop()
{
	// Only the first call goes on, so the destructor may follow an explicit stop(). The second
	// test covers a pipeline that was never started.
	if (shared->stopped.exchange(true) || !shared->pipeline) {
		return;
	}
	// Going to NULL ends the streaming threads, so no sample callback is running when the pipeline
	// is released below.
	gst_element_set_state(shared->pipeline.get(), GST_STATE_NULL);
	shared->bus.remove();
	shared->pipeline.reset();
	shared->webrtc = nullptr;
}

} // namespace qxview
