#pragma once

#include <dlfcn.h>

#include "headless/obs_host.h"

// The started libobs that a module test binary shares: one per process, with the module
// under test loaded from the build tree and the test types registered.

namespace qxmoduletest {

// Starts libobs (I420, 640x360, 30 fps, 48000 Hz stereo) and loads qx-rtc-output at the
// first call; stopped by the test program's global environment at exit.
qxheadless::ObsHost &moduleHost();
void stopModuleHost();

// Sets the host's video mix for the following test, if it differs (no output may be active).
void useVideo(const qxheadless::VideoSettings &video);
void useAudio(const qxheadless::AudioSettings &audio);

// An export of the loaded module, by name.
template <class Function> Function moduleExport(const char *name)
{
	moduleHost();
	void *handle = dlopen(QX_RTC_OUTPUT_MODULE, RTLD_NOW | RTLD_NOLOAD);
	void *symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
	if (handle != nullptr) {
		dlclose(handle);
	}
	Function function = nullptr;
	static_assert(sizeof(function) == sizeof(symbol));
	__builtin_memcpy(&function, &symbol, sizeof(function));
	return function;
}

} // namespace qxmoduletest
