/*
 * Reads settings from the environment, replacing unset, empty or unusable values with defaults.
 */
#include "publisher/environment_settings.h"

#include <cstdlib>

std::string settingFromEnvironment(const char *name, const char *builtInDefault)
{
	const char *value = std::getenv(name);
	return value && *value ? std::string(value) : std::string(builtInDefault);
}

int stepTimeoutFromEnvironment()
{
	constexpr long kLongest = 3600000;
	const std::string text = settingFromEnvironment(kStepTimeoutVariable, "");
	// Seven digits fit 3600000 and keep std::stol within range. "-5" and "20s" fail here, "0"
	// fails the range check below.
	if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) {
		return kDefaultStepTimeoutMs;
	}
	const long value = std::stol(text);
	return value >= 1 && value <= kLongest ? static_cast<int>(value) : kDefaultStepTimeoutMs;
}
