#pragma once

#include <cstddef>
#include <optional>

#include <obs.h>

namespace qxmoduletest {

// What a module handed to obs_register_output_s: the record, copied, and the size given.
// The test executable defines obs_register_output_s itself (and exports it), so that a
// module's call lands there first and is then passed on to libobs.
struct RegisteredOutput {
	obs_output_info info;
	std::size_t size;
};

// The last registration of the output type `id`, if any.
std::optional<RegisteredOutput> registeredOutput(const char *id);

} // namespace qxmoduletest
