/*
 * Reads settings from environment variables at the moment of the call, with an empty variable
 * counting as unset. The step timeout also falls back to its default when its text is not a plain
 * number within the allowed bounds.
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
	// Seven digits hold every allowed value; anything longer is out of bounds whatever it says.
	constexpr std::size_t kLongestText = 7;
	static_assert(qx_step_timeout::kMaximumMs < 10000000);
	const std::string text = settingFromEnvironment(qx_step_timeout::kVariable, "");
	if (text.empty() || text.size() > kLongestText || text.find_first_not_of("0123456789") != std::string::npos) {
		return qx_step_timeout::kDefaultMs;
	}
	// One to seven digits are left here, so stol can neither throw nor overflow.
	const long value = std::stol(text);
	return value >= qx_step_timeout::kMinimumMs && value <= qx_step_timeout::kMaximumMs
		   ? static_cast<int>(value)
		   : qx_step_timeout::kDefaultMs;
}
