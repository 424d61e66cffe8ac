#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that came from outside (a server's error text, a room name, a library's message) made
// fit for one line of a log, a status or the last error.
namespace qx_text {

// The longest cleaned text, in bytes, unless a caller asks for another bound.
inline constexpr std::size_t kDefaultMaxBytes = 256;

// Returns `text` as valid UTF-8 on one line: every control character (C0, DEL, C1 and the
// Unicode line and paragraph separators) becomes a space, every byte that is not part of a
// well-formed UTF-8 sequence becomes "?", and a text longer than `maxBytes` is cut at a
// character boundary and ends in "..." (the result never exceeds `maxBytes`, which must be at
// least 3). Allocates once; never throws but for std::bad_alloc.
std::string clean(std::string_view text, std::size_t maxBytes = kDefaultMaxBytes);

} // namespace qx_text
