#pragma once

#include "host_process.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qxbrowser {

// Headless Chromium as a child process of the test, started and stopped by its pid: a fresh
// profile in `profileDir`, everything that would call out turned off, the browser's own
// autoplay policy (sound only after a gesture, as a user's browser has it), and the DevTools
// endpoint on 127.0.0.1 at a port Chromium picks.
class BrowserProcess {
public:
	BrowserProcess(const std::string &chromium, const std::string &profileDir);
	// Stops Chromium when it still runs.
	~BrowserProcess();

	BrowserProcess(const BrowserProcess &) = delete;
	BrowserProcess &operator=(const BrowserProcess &) = delete;

	// The DevTools port once Chromium has opened it; 0 when Chromium ended or `bound` passed first.
	int devToolsPort(std::chrono::seconds bound);

	// SIGTERM, then waits for Chromium to end (the hang guard kills it); its exit status as
	// HostProcess::wait gives it.
	int stop();

	std::string standardError() const { return process.standardError(); }

private:
	std::string profile;
	qxe2e::HostProcess process;
	bool stopped = false;
};

// Makes this process the reaper of its descendants' orphans (PR_SET_CHILD_SUBREAPER): a
// process that Chromium or a host leaves behind becomes a child of this one, so it is seen.
void adoptOrphans();

// Children of this process that are still running after `bound`, reaping those that end;
// the ones that did not end are killed (by pid) and reaped before this returns. Call when
// every child the caller started has been waited for.
std::vector<pid_t> reapLeftovers(std::chrono::seconds bound);

} // namespace qxbrowser
