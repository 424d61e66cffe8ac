/*
 * Parses the command line and runs the host with module locations fixed at build time. When
 * parsing yields an exit code, as after --help, the program ends before libobs is touched.
 */
#include "host_options.h"
#include "host_run.h"

#include <iostream>

int main(int argc, char **argv)
{
	qxhost::HostOptions options;
	if (const auto exitCode = qxhost::parseHostOptions(argc, argv, options, std::cout, std::cerr)) {
		return *exitCode;
	}
	const qxhost::ModuleDefaults defaults{
	    .buildModule = QX_HOST_BUILD_MODULE,
	    .buildModuleData = QX_HOST_BUILD_MODULE_DATA,
	    .installedPluginDir = QX_HOST_INSTALLED_PLUGIN_DIR,
	    .installedPluginDataDir = QX_HOST_INSTALLED_PLUGIN_DATA_DIR,
	    .pluginSubdir = QX_HOST_PLUGIN_SUBDIR,
	    .pluginDataSubdir = QX_HOST_PLUGIN_DATA_SUBDIR,
	};
	return qxhost::runHost(options, defaults, std::cout, std::cerr);
}
