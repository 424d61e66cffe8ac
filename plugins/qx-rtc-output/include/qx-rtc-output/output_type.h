#pragma once

// What a host application names to make and set up the output: its type id and the setting
// it reads beside the service's URL and key. How the output reports back is push_status.h.
//
//   obs_data_set_string(settings, qx_rtc_output::kLoginPinSetting, pin);
//   obs_output_t *output = obs_output_create(qx_rtc_output::kOutputId, "name", settings, nullptr);

namespace qx_rtc_output {

inline constexpr const char *kOutputId = "qx_rtc_output";
// The room's login pin (a string); empty or absent: the default pin.
inline constexpr const char *kLoginPinSetting = "login_pin";

} // namespace qx_rtc_output
