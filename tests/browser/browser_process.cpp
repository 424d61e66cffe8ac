#include "browser_process.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qxbrowser {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Chromium writes its DevTools port here, in the profile, once the endpoint listens.
constexpr const char *kPortFile = "DevToolsActivePort";

std::vector<std::string> chromiumArguments(const std::string &profileDir)
{
	return {
	    "--headless",
	    "--no-sandbox",
	    "--user-data-dir=" + profileDir,
	    "--no-first-run",
	    "--no-default-browser-check",
	    "--disable-background-networking",
	    "--disable-component-update",
	    "--disable-sync",
	    "--disable-extensions",
	    "--disable-domain-reliability",
	    "--disable-field-trial-config",
	    "--no-pings",
	    "--disable-breakpad",
	    "--disable-gpu",
	    "--no-proxy-server",
	    "--window-size=1280,800",
	    "--remote-debugging-address=127.0.0.1",
	    "--remote-debugging-port=0",
	    "about:blank",
	};
}

// The running (not yet ended) children of this process, and the ended ones reaped.
std::vector<pid_t> runningChildren()
{
	const std::string self = std::to_string(getpid());
	std::vector<pid_t> running;
	for (const auto &entry : fs::directory_iterator("/proc")) {
		const std::string name = entry.path().filename().string();
		if (name.find_first_not_of("0123456789") != std::string::npos) {
			continue;
		}
		std::ifstream in(entry.path() / "stat");
		std::string stat;
		std::getline(in, stat);
		// "pid (comm) state ppid ...": the command may hold spaces and parentheses.
		const size_t close = stat.rfind(')');
		if (close == std::string::npos) {
			continue;
		}
		std::istringstream fields(stat.substr(close + 1));
		std::string state;
		std::string parent;
		fields >> state >> parent;
		if (parent != self) {
			continue;
		}
		const auto pid = static_cast<pid_t>(std::stol(name));
		if (state == "Z") {
			waitpid(pid, nullptr, WNOHANG);
		} else {
			running.push_back(pid);
		}
	}
	return running;
}

} // namespace

BrowserProcess::BrowserProcess(const std::string &chromium, const std::string &profileDir)
    // Chromium's own temporary folders go into the profile, which the test removes, not into /tmp.
    : profile(profileDir), process(chromium, chromiumArguments(profileDir), profileDir, {{"TMPDIR", profileDir}})
{
}

BrowserProcess::~BrowserProcess()
{
	stop();
}

int BrowserProcess::devToolsPort(std::chrono::seconds bound)
{
	const auto end = Clock::now() + bound;
	const fs::path portFile = fs::path(profile) / kPortFile;
	while (Clock::now() < end && process.started() && !stopped) {
		std::ifstream in(portFile);
		int port = 0;
		// The file is written whole; a partial first line cannot hold a port yet.
		if (in >> port && port > 0) {
			return port;
		}
		std::this_thread::sleep_for(kPollInterval);
	}
	return 0;
}

int BrowserProcess::stop()
{
	if (!stopped) {
		stopped = true;
		process.sendSignal(SIGTERM);
	}
	return process.wait();
}

void adoptOrphans()
{
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

std::vector<pid_t> reapLeftovers(std::chrono::seconds bound)
{
	const auto end = Clock::now() + bound;
	std::vector<pid_t> running = runningChildren();
	while (!running.empty() && Clock::now() < end) {
		std::this_thread::sleep_for(kPollInterval);
		running = runningChildren();
	}
	for (const pid_t pid : running) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	return running;
}

} // namespace qxbrowser
