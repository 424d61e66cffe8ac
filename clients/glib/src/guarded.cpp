#include "qxrtc_glib/guarded.h"

#include <string>

#include <glib.h>

#include "qx_base/clean_text.h"

namespace qxrtc_glib {

void warnOfException(const char *where, const std::exception *error) noexcept
{
	try {
		if (error) {
			g_warning("%s ended by an exception: %s", where, qx_text::clean(error->what()).c_str());
		} else {
			g_warning("%s ended by an exception", where);
		}
	} catch (...) {
		// Cleaning the text could not allocate: the bare fact is still told.
		g_warning("%s ended by an exception", where);
	}
}

} // namespace qxrtc_glib
