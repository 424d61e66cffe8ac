#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace qxe2e {

// A guard against a hung child, never a timing expectation: far longer than any run takes.
inline constexpr std::chrono::seconds kHangGuard{180};

// The exit status `wait` gives when the hang guard had to kill the child, and when the
// child could not be started at all.
inline constexpr int kKilledByHangGuard = -1000;
inline constexpr int kNotStarted = -1001;

// qx-rtc-host (or any program) run as a child process with its output captured.
//
// The child starts in `workDir`, with this process's environment plus `environment`
// (which replaces variables of the same name). Its standard output and error are read
// as they come; tests wait for a text to appear instead of sleeping. Not thread-safe,
// except that the output is collected on threads of its own.
class HostProcess {
public:
	// Where the child runs: in this process's group, or as the leader of a group of its own,
	// as a shell starts a job in a terminal (then `sendSignalToGroup` reaches it and every
	// process in its group, as the terminal's Ctrl-C does).
	enum class Group { kInherited, kOwn };

	HostProcess(const std::string &program, const std::vector<std::string> &arguments, const std::string &workDir,
		    const std::vector<std::pair<std::string, std::string>> &environment = {},
		    Group group = Group::kInherited);
	// Kills a child that is still running and waits for it.
	~HostProcess();

	HostProcess(const HostProcess &) = delete;
	HostProcess &operator=(const HostProcess &) = delete;

	// Whether the child could be started at all (the program exists and may be run).
	bool started() const { return pid > 0; }

	// Waits until the standard output contains `text`; false when the child ends (or the
	// bound passes) first.
	bool waitForOutput(std::string_view text, std::chrono::seconds bound = kHangGuard);

	// Sends `signal` to the child.
	void sendSignal(int signal);
	// Sends `signal` to the child's own group (a child started with Group::kOwn only).
	void sendSignalToGroup(int signal);

	// Waits for the child to end and returns its exit code, or minus the signal that ended
	// it, or kKilledByHangGuard, or kNotStarted. Afterwards the output is complete: everything the child
	// wrote before it ended (not what processes it left behind write later).
	int wait(std::chrono::seconds bound = kHangGuard);

	std::string standardOutput() const;
	std::string standardError() const;
	// Standard output's complete lines that start with `prefix`.
	std::vector<std::string> outputLines(std::string_view prefix) const;

private:
	void collect(int fd, std::string &sink);
	void reap();

	pid_t pid = -1;
	bool ownGroup = false;
	// Signalled once the child has been reaped: the readers then take what is left in
	// their pipes and stop, also when a process the child started still holds a pipe.
	int reapedEvent = -1;

	mutable std::mutex mutex;
	std::condition_variable changed;
	bool exited = false;
	int waitStatus = 0;
	bool killedByGuard = false;
	std::string outText;
	std::string errText;
	int openStreams = 0;
	std::thread reaper;
	std::thread outReader;
	std::thread errReader;
};

} // namespace qxe2e
