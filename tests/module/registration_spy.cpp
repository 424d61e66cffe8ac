/*
 * Stands in front of libobs's output registration: the exported obs_register_output_s copies the
 * record into a mutex-guarded list, then forwards the call to the next definition, which dlsym
 * finds once. registeredOutput searches that list from its newest end, so a test can read what a
 * module passed.
 */
#include "registration_spy.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace qxmoduletest {

namespace {

std::mutex registrationsMutex;
std::vector<std::pair<std::string, RegisteredOutput>> registrations;

using RegisterOutput = void (*)(const obs_output_info *, std::size_t);

RegisterOutput libobsRegisterOutput()
{
	static const RegisterOutput next = [] {
		RegisterOutput found = nullptr;
		void *symbol = dlsym(RTLD_NEXT, "obs_register_output_s");
		static_assert(sizeof(found) == sizeof(symbol));
		std::memcpy(&found, &symbol, sizeof(found));
		return found;
	}();
	return next;
}

} // namespace

std::optional<RegisteredOutput> registeredOutput(const char *id)
{
	std::lock_guard lock(registrationsMutex);
	for (auto it = registrations.rbegin(); it != registrations.rend(); ++it) {
		if (it->first == id) {
			return it->second;
		}
	}
	return std::nullopt;
}

} // namespace qxmoduletest

extern "C" __attribute__((visibility("default"))) void obs_register_output_s(const obs_output_info *info,
									     std::size_t size)
{
	using namespace qxmoduletest;
	if (info != nullptr && info->id != nullptr) {
		RegisteredOutput copy{};
		// A shorter record from the caller leaves the tail zero, and a longer one is cut. The copy
		// is shallow: its pointers still refer to the caller's data.
		std::memcpy(&copy.info, info, std::min(size, sizeof(copy.info)));
		copy.size = size;
		std::lock_guard lock(registrationsMutex);
		registrations.emplace_back(info->id, copy);
	}
	libobsRegisterOutput()(info, size);
}
