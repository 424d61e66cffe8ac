/*
 * Resolves a setting from the environment or a fallback.
 */
#include "publisher/settings.h"

#include <cstdlib>

std::string settingFromEnvironment(const char *name, const char *builtInDefault)
{
	// Copied before returning, since a later setenv may invalidate this pointer.
	const char *value = std::getenv(name);
	return value && *value ? std::string(value) : std::string(builtInDefault);
}
