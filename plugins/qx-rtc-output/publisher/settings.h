#pragma once

#include <string>

// Settings read from the environment at the moment they are needed, so that a deployment can
// override a built-in value without a rebuild.
//
// Returns the value of the environment variable `name`, or `builtInDefault` when the variable
// is unset or empty. Reads the environment with getenv: not safe against a concurrent setenv.
std::string settingFromEnvironment(const char *name, const char *builtInDefault);

// The login pin put into the user id when a start is given none.
inline constexpr const char *kDefaultLoginPinVariable = "QX_RTC_DEFAULT_LOGIN_PIN";
inline constexpr const char *kDefaultLoginPin = "host-dsk-shared-id";

// The RTC server the client library is pointed at.
inline constexpr const char *kServerHostVariable = "QX_RTC_SERVER_HOST";
inline constexpr const char *kDefaultServerHost = "rtc.qxrtc.local";
