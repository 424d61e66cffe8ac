#pragma once

#include <string>

#include "qx_base/step_timeout.h"

// Settings read from the environment at the moment they are needed, so that a deployment can
// override a built-in value without a rebuild.
//
// Returns the value of the environment variable `name`, or `builtInDefault` when the variable
// is unset or empty. Reads the environment with getenv: not safe against a concurrent setenv.
std::string settingFromEnvironment(const char *name, const char *builtInDefault);

// The token every login presents, read by the output at each start; a deployment sets its own.
inline constexpr const char *kClientTokenVariable = "QX_RTC_CLIENT_TOKEN";
inline constexpr const char *kDefaultClientToken = "stub_session_mark";

// The login pin put into the user id when a start is given none.
inline constexpr const char *kDefaultLoginPinVariable = "QX_RTC_DEFAULT_LOGIN_PIN";
inline constexpr const char *kDefaultLoginPin = "host-dsk-shared-id";

// The RTC server the client library is pointed at.
inline constexpr const char *kServerHostVariable = "QX_RTC_SERVER_HOST";
inline constexpr const char *kDefaultServerHost = "rtc.qxrtc.local";

// How long a publisher waits for the library to answer one step (login, room creation, join,
// leave), in milliseconds: the variable and its bounds of qx_base/step_timeout.h, read
// with `settingFromEnvironment`. `kStepTimeoutVariable` is that variable, for the tests that set it.
inline constexpr const char *kStepTimeoutVariable = qx_step_timeout::kVariable;
int stepTimeoutFromEnvironment();
