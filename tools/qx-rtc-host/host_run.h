#pragma once

#include "host_options.h"
#include "module_location.h"

#include <iosfwd>

namespace qxhost {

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
