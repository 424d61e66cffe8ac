#pragma once

#include <cstdint>
#include <string>

namespace qxrtc_common {

// One line of a library's log as written (redacted, cleaned, bursts collapsed, without the
// timestamp prefix), with its level; the library's own lines have level 0.
struct LogLine {
	int32_t level = 0;
	std::string text;
};

} // namespace qxrtc_common
