#pragma once

#include "host_options.h"

#include <optional>
#include <string>

namespace qxhost {

// The module's file name without ".so", as libobs's module search names it.
inline constexpr const char *kModuleName = "qx-rtc-output";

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

// A module file and its data folder, as obs_open_module takes them.
struct ModuleFiles {
	std::string binary;
	std::string data;
};

// The module named on the command line (its data folder: the one named, else the matching
// OBS data folder when the file sits in an OBS plug-in folder, else the file's own folder),
// or the build tree's, or the installed one. Empty when there is none.
std::optional<ModuleFiles> chooseModule(const HostOptions &options, const ModuleDefaults &defaults);

// Lets libobs's own module search (obs_add_module_path, obs_find_modules2) find the module
// below the options' install prefixes. libobs searches its default folders too; only a
// module below one of the prefixes counts, and nothing is loaded here. Needs a started libobs.
std::optional<ModuleFiles> searchModule(const HostOptions &options, const ModuleDefaults &defaults);

} // namespace qxhost
