/*
 * Finds the module's binary and data folder in two ways and hands back the paths, or nothing;
 * opening the module is left to the caller. chooseModule looks at the file system alone and takes
 * the first candidate in a fixed order. searchModule registers extra folders with libobs, lets it
 * enumerate modules and keeps the first match below one of those folders.
 */
#include "module_location.h"

#include <obs.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace qxhost {

namespace fs = std::filesystem;

std::optional<ModuleFiles> chooseModule(const HostOptions &options, const ModuleDefaults &defaults)
{
	// A path given explicitly is returned with no check that it exists, so a wrong one does not
	// fall through to the other candidates.
	if (!options.modulePath.empty()) {
		std::string data = options.moduleDataPath;
		if (data.empty()) {
			// A module in an OBS plug-in folder keeps its data in the matching data folder.
			const fs::path binary = fs::absolute(options.modulePath);
			const std::string folder = binary.parent_path().string();
			// The leading slash makes the match begin at a whole folder name. With the subdir
			// lib/obs-plugins, the folder /opt/x/lib/obs-plugins leaves /opt/x, to which the data
			// subdir and module name are added.
			const std::string subdir = "/" + defaults.pluginSubdir;
			fs::path candidate;
			if (folder.size() > subdir.size() && folder.ends_with(subdir)) {
				candidate = fs::path(folder.substr(0, folder.size() - subdir.size())) /
					    defaults.pluginDataSubdir / kModuleName;
			}
			// An unmatched folder leaves the candidate empty, which is not a directory, so the
			// binary's own folder is used.
			data = fs::is_directory(candidate) ? candidate.string() : binary.parent_path().string();
		}
		return ModuleFiles{options.modulePath, data};
	}
	if (!defaults.buildModule.empty() && fs::exists(defaults.buildModule)) {
		return ModuleFiles{defaults.buildModule, defaults.buildModuleData};
	}
	const fs::path installed = fs::path(defaults.installedPluginDir) / (std::string(kModuleName) + ".so");
	if (fs::exists(installed)) {
		return ModuleFiles{installed.string(),
				   (fs::path(defaults.installedPluginDataDir) / kModuleName).string()};
	}
	return std::nullopt;
}

std::optional<ModuleFiles> searchModule(const HostOptions &options, const ModuleDefaults &defaults)
{
	struct Search {
		std::vector<std::string> prefixes;
		std::optional<ModuleFiles> found;
	} search;
	for (const std::string &prefix : options.pluginSearchPaths) {
		const fs::path root = fs::absolute(prefix);
		search.prefixes.push_back(root.string());
		// libobs replaces %module% with the name of each module it finds.
		obs_add_module_path((root / defaults.pluginSubdir).c_str(),
				    (root / defaults.pluginDataSubdir / "%module%").c_str());
	}
	obs_find_modules2(
	    [](void *param, const obs_module_info2 *info) {
		    auto *s = static_cast<Search *>(param);
		    // The enumeration cannot be ended from the callback, so later modules are skipped once
		    // one is found.
		    if (s->found || std::strcmp(info->name, kModuleName) != 0) {
			    return;
		    }
		    const std::string binary = fs::absolute(info->bin_path).lexically_normal().string();
		    for (const std::string &prefix : s->prefixes) {
			    // The added slash keeps the prefix /opt/a from matching a module below /opt/ab.
			    if (binary.rfind(prefix + "/", 0) == 0) {
				    s->found = ModuleFiles{binary, info->data_path};
			    }
		    }
	    },
	    &search);
	return search.found;
}

} // namespace qxhost
