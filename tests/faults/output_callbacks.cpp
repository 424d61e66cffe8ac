/*
 * Interposes on output registration: the exported function stores each type's two raw callbacks in
 * a mutex-guarded map by id, then forwards the call, and registeredCallbacks reads that map.
 */
#include "output_callbacks.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <dlfcn.h>

namespace qxfaults {
namespace {

std::mutex registeredMutex;
std::map<std::string, OutputCallbacks> registered;

using RegisterOutput = void (*)(const obs_output_info *, std::size_t);

RegisterOutput libobsRegisterOutput()
{
	static const RegisterOutput next = [] {
		// RTLD_NEXT skips this program's own definition; finding that one would make the
		// forwarding call recurse without end.
		void *symbol = dlsym(RTLD_NEXT, "obs_register_output_s");
		RegisterOutput found = nullptr;
		static_assert(sizeof(found) == sizeof(symbol));
		std::memcpy(&found, &symbol, sizeof(found));
		return found;
	}();
	return next;
}

} // namespace

OutputCallbacks registeredCallbacks(const char *id)
{
	std::lock_guard lock(registeredMutex);
	const auto found = registered.find(id);
	// A copy, so the caller can use it after the lock is released.
	return found != registered.end() ? found->second : OutputCallbacks{};
}

} // namespace qxfaults

extern "C" __attribute__((visibility("default"))) void obs_register_output_s(const obs_output_info *info,
									     std::size_t size)
{
	// Only the fields every version of the record has in the same place are read.
	if (info != nullptr && info->id != nullptr &&
	    size >= offsetof(obs_output_info, raw_audio) + sizeof(info->raw_audio)) {
		std::lock_guard lock(qxfaults::registeredMutex);
		// Registering the same id again replaces the earlier pair.
		qxfaults::registered[info->id] = {info->raw_video, info->raw_audio};
	}
	// Runs after the lock's block has ended, so the mutex isn't held during the forwarded call.
	qxfaults::libobsRegisterOutput()(info, size);
}
