/*
 * Defines a minimal libobs service that hands back a URL and a key from its settings. libobs owns
 * each HostService through the create and destroy callbacks, and update replaces both values.
 */
#include "host_service.h"

#include <obs-module.h>

#include <optional>
#include <string>

namespace qxhost {
namespace {

struct HostService {
	std::optional<std::string> url;
	std::optional<std::string> key;

	void update(obs_data_t *settings)
	{
		url = read(settings, kHostServiceUrlSetting);
		key = read(settings, kHostServiceKeySetting);
	}

	static std::optional<std::string> read(obs_data_t *settings, const char *name)
	{
		// Tells an unset value from one set to an empty string: the first becomes null in text(),
		// the second "".
		if (!obs_data_has_user_value(settings, name)) {
			return std::nullopt;
		}
		return std::string(obs_data_get_string(settings, name));
	}

	// The pointer refers into the stored string, so the next update or the destroy ends its
	// validity.
	static const char *text(const std::optional<std::string> &value) { return value ? value->c_str() : nullptr; }
};

} // namespace

void registerHostService()
{
	obs_service_info info = {};
	info.id = kHostServiceId;
	info.get_name = [](void *) { return "QX host service"; };
	info.create = [](obs_data_t *settings, obs_service_t *) -> void * {
		auto *service = new HostService;
		service->update(settings);
		return service;
	};
	info.destroy = [](void *data) { delete static_cast<HostService *>(data); };
	info.update = [](void *data, obs_data_t *settings) { static_cast<HostService *>(data)->update(settings); };
	info.get_url = [](void *data) { return HostService::text(static_cast<HostService *>(data)->url); };
	info.get_key = [](void *data) { return HostService::text(static_cast<HostService *>(data)->key); };
	obs_register_service(&info);
}

} // namespace qxhost
