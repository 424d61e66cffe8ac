/*
 * Tells Owned<T> how to take and give back references to GStreamer types. Owned calls these
 * functions only after its own null check, so none of them tests for null. A specialization
 * without ref or refSink makes the matching Owned call fail to compile, so a kind of ownership the
 * type lacks cannot be asked for.
 */
#pragma once

// GStreamer's types for Owned<T> (qxrtc_glib/owned.h): objects (elements, bins, buses, pads,
// clocks) by gst_object_ref / gst_object_ref_sink / gst_object_unref, mini objects (messages,
// caps, samples, buffers, promises) by their own ref and unref, and the plain structures that
// are only freed.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "qxrtc_glib/owned.h"

namespace qxrtc_glib {

template <typename T> struct GstObjectTraits {
	static T *ref(T *object) { return static_cast<T *>(gst_object_ref(object)); }
	// A new element starts with a floating reference: sinking takes that one over and leaves the
	// count at 1, while an object already sunk goes from 1 to 2.
	static T *refSink(T *object) { return static_cast<T *>(gst_object_ref_sink(object)); }
	static void release(T *object) { gst_object_unref(object); }
};

template <> struct OwnedTraits<GstObject> : GstObjectTraits<GstObject> {
};
template <> struct OwnedTraits<GstElement> : GstObjectTraits<GstElement> {
};
template <> struct OwnedTraits<GstBin> : GstObjectTraits<GstBin> {
};
template <> struct OwnedTraits<GstBus> : GstObjectTraits<GstBus> {
};
template <> struct OwnedTraits<GstPad> : GstObjectTraits<GstPad> {
};
template <> struct OwnedTraits<GstClock> : GstObjectTraits<GstClock> {
};
template <> struct OwnedTraits<GstTracer> : GstObjectTraits<GstTracer> {
};
template <> struct OwnedTraits<GstWebRTCICE> : GstObjectTraits<GstWebRTCICE> {
};

template <> struct OwnedTraits<GstMessage> {
	static GstMessage *ref(GstMessage *message) { return gst_message_ref(message); }
	static void release(GstMessage *message) { gst_message_unref(message); }
};

template <> struct OwnedTraits<GstCaps> {
	static GstCaps *ref(GstCaps *caps) { return gst_caps_ref(caps); }
	static void release(GstCaps *caps) { gst_caps_unref(caps); }
};

template <> struct OwnedTraits<GstSample> {
	static GstSample *ref(GstSample *sample) { return gst_sample_ref(sample); }
	static void release(GstSample *sample) { gst_sample_unref(sample); }
};

template <> struct OwnedTraits<GstBuffer> {
	static GstBuffer *ref(GstBuffer *buffer) { return gst_buffer_ref(buffer); }
	static void release(GstBuffer *buffer) { gst_buffer_unref(buffer); }
};

template <> struct OwnedTraits<GstPromise> {
	static GstPromise *ref(GstPromise *promise) { return gst_promise_ref(promise); }
	static void release(GstPromise *promise) { gst_promise_unref(promise); }
};

// A structure has no reference count, so a handle may only adopt one the caller owns, not one that
// still belongs to a message or caps.
template <> struct OwnedTraits<GstStructure> {
	static void release(GstStructure *structure) { gst_structure_free(structure); }
};

template <> struct OwnedTraits<GstSDPMessage> {
	static void release(GstSDPMessage *sdp) { gst_sdp_message_free(sdp); }
};

// Freeing a description also frees the SDP message inside it, so that message must not be adopted
// by a handle of its own.
template <> struct OwnedTraits<GstWebRTCSessionDescription> {
	static void release(GstWebRTCSessionDescription *description)
	{
		gst_webrtc_session_description_free(description);
	}
};

} // namespace qxrtc_glib
