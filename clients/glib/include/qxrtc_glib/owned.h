#pragma once

// Owned<T>: one owning reference to a GLib-style object, released exactly once when the
// handle is reset, reassigned or destroyed. Move-only; a null handle owns nothing.
//
// How a handle gets its reference is always spelled at the call:
//   Owned<T>::adopt(p)    takes over a reference the caller already holds (what a `new`,
//                         a `get_*` marked "transfer full" or an out-parameter hands out);
//   Owned<T>::ref(p)      takes a new reference of its own (p is borrowed);
//   Owned<T>::refSink(p)  takes a floating reference over, or a new one if p is not floating.
// `ref` and `refSink` exist only for types whose traits say how (GError and gchar have none).
//
// The traits of a type say how to release (and, where there is one, take) a reference; this
// header has GLib's own types, qxrtc_glib/gst_owned.h GStreamer's. For any other GObject
// type: `template <> struct qxrtc_glib::OwnedTraits<SoupSession> : GObjectTraits<SoupSession> {};`
//
// Thread-safety is the object's: a handle is as safe to use from a thread as a raw pointer.

#include <cstddef>
#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace qxrtc_glib {

template <typename T> struct OwnedTraits;

template <typename T> class Owned {
public:
	Owned() noexcept = default;
	Owned(std::nullptr_t) noexcept {}
	Owned(const Owned &) = delete;
	Owned &operator=(const Owned &) = delete;
	Owned(Owned &&other) noexcept : pointer(other.release()) {}
	Owned &operator=(Owned &&other) noexcept
	{
		if (this != &other) {
			reset(other.release());
		}
		return *this;
	}
	~Owned() { reset(); }

	[[nodiscard]] static Owned adopt(T *owned) noexcept { return Owned(owned); }
	[[nodiscard]] static Owned ref(T *borrowed) noexcept
	{
		return Owned(borrowed ? OwnedTraits<T>::ref(borrowed) : nullptr);
	}
	[[nodiscard]] static Owned refSink(T *floating) noexcept
	{
		return Owned(floating ? OwnedTraits<T>::refSink(floating) : nullptr);
	}

	T *get() const noexcept { return pointer; }
	T *operator->() const noexcept { return pointer; }
	explicit operator bool() const noexcept { return pointer != nullptr; }

	// Hands the reference to the caller; the handle is null after.
	[[nodiscard]] T *release() noexcept { return std::exchange(pointer, nullptr); }
	// Releases the reference held, then adopts `owned`.
	void reset(T *owned = nullptr) noexcept
	{
		if (T *old = std::exchange(pointer, owned)) {
			OwnedTraits<T>::release(old);
		}
	}
	// For an out-parameter that hands over a reference (`GError **`, `gchar **`): releases
	// what is held and lets the callee fill the handle.
	[[nodiscard]] T **out() noexcept
	{
		reset();
		return &pointer;
	}

private:
	explicit Owned(T *owned) noexcept : pointer(owned) {}

	T *pointer = nullptr;
};

// Any GObject type: g_object_ref / g_object_ref_sink / g_object_unref.
template <typename T> struct GObjectTraits {
	static T *ref(T *object) { return static_cast<T *>(g_object_ref(object)); }
	static T *refSink(T *object) { return static_cast<T *>(g_object_ref_sink(object)); }
	static void release(T *object) { g_object_unref(object); }
};

template <> struct OwnedTraits<GObject> : GObjectTraits<GObject> {
};

template <> struct OwnedTraits<GMainContext> {
	static GMainContext *ref(GMainContext *context) { return g_main_context_ref(context); }
	static void release(GMainContext *context) { g_main_context_unref(context); }
};

template <> struct OwnedTraits<GMainLoop> {
	static GMainLoop *ref(GMainLoop *loop) { return g_main_loop_ref(loop); }
	static void release(GMainLoop *loop) { g_main_loop_unref(loop); }
};

// A source handle holds a reference, not the attachment: releasing it does not remove an
// attached source from its context (g_source_destroy does).
template <> struct OwnedTraits<GSource> {
	static GSource *ref(GSource *source) { return g_source_ref(source); }
	static void release(GSource *source) { g_source_unref(source); }
};

template <> struct OwnedTraits<GUri> {
	static GUri *ref(GUri *uri) { return g_uri_ref(uri); }
	static void release(GUri *uri) { g_uri_unref(uri); }
};

template <> struct OwnedTraits<GBytes> {
	static GBytes *ref(GBytes *bytes) { return g_bytes_ref(bytes); }
	static void release(GBytes *bytes) { g_bytes_unref(bytes); }
};

template <> struct OwnedTraits<GChecksum> {
	static void release(GChecksum *checksum) { g_checksum_free(checksum); }
};

template <> struct OwnedTraits<GError> {
	static void release(GError *error) { g_error_free(error); }
};

// A string GLib allocated (g_strdup, g_strdup_printf, most "transfer full" gchar *).
template <> struct OwnedTraits<gchar> {
	static void release(gchar *text) { g_free(text); }
};

using OwnedText = Owned<gchar>;
using OwnedError = Owned<GError>;

} // namespace qxrtc_glib
