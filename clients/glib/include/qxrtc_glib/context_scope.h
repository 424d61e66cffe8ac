#pragma once

// Makes a GMainContext the calling thread's default one for a scope, so that GIO (and libsoup)
// attach the sources and callbacks of asynchronous work started inside it to that context.
// Made and destroyed on the same thread; scopes nest.

#include <glib.h>

namespace qxrtc_glib {

class ContextScope {
public:
	explicit ContextScope(GMainContext *context) : pushed(context) { g_main_context_push_thread_default(pushed); }
	~ContextScope() { g_main_context_pop_thread_default(pushed); }
	ContextScope(const ContextScope &) = delete;
	ContextScope &operator=(const ContextScope &) = delete;

private:
	GMainContext *const pushed;
};

} // namespace qxrtc_glib
