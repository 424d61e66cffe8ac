/*
 * Builds a small file tree with a built, an installed, a prefixed and a loose module, then checks
 * which binary and data folder chooseModule picks. A path named in the options wins, then the
 * build tree's module, then the installed one; with none of them the result is empty.
 */
#include "module_location.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using qxhost::HostOptions;
using qxhost::ModuleDefaults;

TEST(ModuleLocationTest, ChoosesTheNamedTheBuiltOrTheInstalledModule)
{
	const qxe2e::TempDir dir;
	const fs::path root = dir.path();
	// Makes an empty file along with its parent folders and returns its full path. TempDir::write
	// is given a name relative to the directory, hence fs::relative.
	const auto touch = [&](const fs::path &file) {
		fs::create_directories(file.parent_path());
		dir.write(fs::relative(file, root).string(), "");
		return file.string();
	};
	const std::string built = touch(root / "build/qx-rtc-output.so");
	const std::string installed = touch(root / "usr/lib/x86_64-linux-gnu/obs-plugins/qx-rtc-output.so");
	fs::create_directories(root / "usr/share/obs/obs-plugins/qx-rtc-output");
	const std::string prefixed = touch(root / "opt/lib/x86_64-linux-gnu/obs-plugins/qx-rtc-output.so");
	fs::create_directories(root / "opt/share/obs/obs-plugins/qx-rtc-output");
	const std::string loose = touch(root / "loose/qx-rtc-output.so");

	ModuleDefaults defaults;
	defaults.buildModule = built;
	defaults.buildModuleData = (root / "source/data").string();
	defaults.installedPluginDir = (root / "usr/lib/x86_64-linux-gnu/obs-plugins").string();
	defaults.installedPluginDataDir = (root / "usr/share/obs/obs-plugins").string();
	defaults.pluginSubdir = "lib/x86_64-linux-gnu/obs-plugins";
	defaults.pluginDataSubdir = "share/obs/obs-plugins";
	// Each copy takes away one more choice: first the build, then the installed module, by
	// pointing at a folder that is never created.
	ModuleDefaults noBuild = defaults;
	noBuild.buildModule.clear();
	ModuleDefaults nothing = noBuild;
	nothing.installedPluginDir = (root / "empty").string();

	// `defaults` is a reference, so the ModuleDefaults objects above must outlive the table. For
	// the prefixed module the data folder follows from its place:
	// opt/lib/x86_64-linux-gnu/obs-plugins ends in pluginSubdir, which leaves opt, and
	// pluginDataSubdir plus the module name is put after that. A loose module has no such prefix
	// and uses its own folder.
	const struct {
		const char *name;
		std::string modulePath;
		std::string moduleDataPath;
		const ModuleDefaults &defaults;
		std::string binary;
		std::string data;
	} cases[] = {
	    {"named with its data", loose, "/named/data", defaults, loose, "/named/data"},
	    {"named in an OBS plug-in folder", prefixed, "", defaults, prefixed,
	     (root / "opt/share/obs/obs-plugins/qx-rtc-output").string()},
	    {"named elsewhere", loose, "", defaults, loose, (root / "loose").string()},
	    {"the build tree's", "", "", defaults, built, defaults.buildModuleData},
	    {"the installed one", "", "", noBuild, installed,
	     (root / "usr/share/obs/obs-plugins/qx-rtc-output").string()},
	    {"none", "", "", nothing, "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		HostOptions options;
		options.modulePath = c.modulePath;
		options.moduleDataPath = c.moduleDataPath;
		const std::optional<qxhost::ModuleFiles> found = qxhost::chooseModule(options, c.defaults);
		// An empty `binary` marks the case in which nothing may be found.
		if (c.binary.empty()) {
			EXPECT_FALSE(found);
			continue;
		}
		ASSERT_TRUE(found);
		EXPECT_EQ(found->binary, c.binary);
		EXPECT_EQ(found->data, c.data);
	}
}

} // namespace
