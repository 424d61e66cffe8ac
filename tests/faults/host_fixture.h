#pragma once

// A real libobs with the module under test loaded from the build tree, the host's URL/key
// service type registered and the loopback client library behind the module: one per test
// program, started at first use on the main thread and stopped after the last test. The
// process works in the host's temporary folder, so the library's "./media.log" lands there.
// Outputs and media counts come from the module tests' probe (output_probe.h).

#include <cstddef>
#include <string>
#include <vector>

#include "headless/obs_host.h"
#include "output_probe.h"

namespace qxfaults {

qxheadless::ObsHost &host();

// A `qx_rtc_output` as a host application makes one: the host's service with a URL and a
// key with a live id, and a login pin.
qxmoduletest::TestOutput::Options hostOutputOptions();

// The module's lines at or after `from`: every line at the three levels the module writes,
// as "<level> <text>".
std::vector<std::string> moduleLines(std::size_t from);

// The library's log file ("./media.log" in the working folder), as it is now.
std::string libraryLogFile();

} // namespace qxfaults
