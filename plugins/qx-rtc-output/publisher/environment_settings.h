#pragma once

#include <string>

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
// leave), in milliseconds: a whole number from 1 to 3600000; anything else means the default.
inline constexpr const char *kStepTimeoutVariable = "QX_RTC_STEP_TIMEOUT_MS";
inline constexpr int kDefaultStepTimeoutMs = 20000;
int stepTimeoutFromEnvironment();
