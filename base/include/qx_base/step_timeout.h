#pragma once

// The deployment's one bound on waiting for the RTC service. The publisher gives up on a step
// (login, room creation, join, leave) and on a lost connection after it; a client library of
// ours that reads it gives its own requests a little longer, so that the publisher's timeout,
// which names the step, is the one the host hears.
namespace qx_step_timeout {

// Milliseconds, a whole number from kMinimumMs to kMaximumMs; unset or anything else means
// kDefaultMs. Read at every start.
inline constexpr const char *kVariable = "QX_RTC_STEP_TIMEOUT_MS";
inline constexpr int kDefaultMs = 20000;
inline constexpr int kMinimumMs = 1;
inline constexpr int kMaximumMs = 3600000;

} // namespace qx_step_timeout
