#pragma once

// What stands between C++ and a GLib (or GStreamer) callback: nothing thrown may unwind
// through C frames, so a callback's body runs inside `guarded`, which ends an exception with a
// warning on GLib's log (g_warning, domain of the caller's build) and returns.

#include <exception>
#include <utility>

namespace qxrtc_glib {

// Logs "<where> ended by an exception[: <what>]", the text cleaned and bounded.
void warnOfException(const char *where, const std::exception *error) noexcept;

// Runs `task`, letting no exception out. `where` names the callback in the warning.
template <typename Task> void guarded(const char *where, Task &&task) noexcept
{
	try {
		std::forward<Task>(task)();
	} catch (const std::exception &error) {
		warnOfException(where, &error);
	} catch (...) {
		warnOfException(where, nullptr);
	}
}

} // namespace qxrtc_glib
