#pragma once

#include "host_options.h"

#include <iosfwd>

namespace qxhost {

// Where the host looks for the module when the command line names none: the build
// tree's module when it exists (tests and scripts/run.sh), else the installed one.
struct ModuleDefaults {
	std::string buildModule;
	std::string buildModuleData;
	std::string installedPluginDir;     // e.g. /usr/lib/x86_64-linux-gnu/obs-plugins
	std::string installedPluginDataDir; // e.g. /usr/share/obs/obs-plugins
	// The same two folders relative to an install prefix, for --plugin-search-path.
	std::string pluginSubdir;     // e.g. lib/x86_64-linux-gnu/obs-plugins
	std::string pluginDataSubdir; // e.g. share/obs/obs-plugins
};

// Exit codes of qx-rtc-host.
inline constexpr int kExitPublished = 0;
inline constexpr int kExitNotPublished = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitHostFailed = 3;

// Runs the whole host: libobs up, module loaded, scene, output, the start/stop cycles with
// their progress, the recording, and libobs down again. Progress and results go to `out`,
// problems to `err`. SIGINT and SIGTERM end the current cycle cleanly and skip the rest.
// Returns one of the exit codes above.
int runHost(const HostOptions &options, const ModuleDefaults &defaults, std::ostream &out, std::ostream &err);

} // namespace qxhost
