#pragma once

namespace qxhost {

// The service type the host attaches to its output: a URL and a stream key, nothing else.
inline constexpr const char *kHostServiceId = "qx_host_service";
// Its settings, both strings.
inline constexpr const char *kHostServiceUrlSetting = "server";
inline constexpr const char *kHostServiceKeySetting = "key";

// Registers the service type with libobs; call once after obs_startup. Its get_url and
// get_key return the settings' strings (null while a setting is unset).
void registerHostService();

} // namespace qxhost
