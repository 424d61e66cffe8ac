#pragma once

namespace kelp::detail {

// Test seam: the next `count` worker thread creations fail as when the system has no
// resources left, so that IOService::start throws std::system_error.
void failNextThreadLaunches(int count) noexcept;

} // namespace kelp::detail
