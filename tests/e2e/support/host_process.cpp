/*
 * Runs a program as a child process and captures both its output streams while it runs. The
 * constructor spawns the child and starts three threads: one waits for it to end, the other two
 * move pipe data into strings. These threads and the caller share the captured text and exit state
 * under one mutex and announce changes through a condition variable. When the child has been
 * reaped, an eventfd tells the readers to finish, and `wait` joins all three threads before it
 * reads the status.
 */
#include "host_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qxe2e {
namespace {

// The map keeps one entry per name, so an override replaces the inherited value, and the last of
// duplicate overrides wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>> &overrides)
{
	std::map<std::string, std::string> merged;
	for (char **entry = environ; *entry != nullptr; ++entry) {
		const std::string text(*entry);
		// Splits at the first equals sign, so "A=b=c" gives name "A" and value "b=c". An entry
		// without one is dropped.
		const size_t equals = text.find('=');
		if (equals != std::string::npos) {
			merged[text.substr(0, equals)] = text.substr(equals + 1);
		}
	}
	for (const auto &[name, value] : overrides) {
		merged[name] = value;
	}
	std::vector<std::string> result;
	for (const auto &[name, value] : merged) {
		result.push_back(name + "=" + value);
	}
	return result;
}

// The result points into `strings`, which must outlive it unchanged. The closing null ends the
// list for posix_spawn.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
	std::vector<char *> result;
	for (std::string &s : strings) {
		result.push_back(s.data());
	}
	result.push_back(nullptr);
	return result;
}

} // namespace

HostProcess::HostProcess(const std::string &program, const std::vector<std::string> &arguments,
			 const std::string &workDir,
			 const std::vector<std::pair<std::string, std::string>> &environment, Group group)
{
	int outPipe[2];
	int errPipe[2];
	// Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on its standard
	// streams lose that flag and stay open.
	if (pipe2(outPipe, O_CLOEXEC) != 0) {
		return;
	}
	if (pipe2(errPipe, O_CLOEXEC) != 0) {
		close(outPipe[0]);
		close(outPipe[1]);
		return;
	}

	std::vector<std::string> argv = {program};
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	std::vector<std::string> envp = mergedEnvironment(environment);
	std::vector<char *> argvPointers = pointers(argv);
	std::vector<char *> envPointers = pointers(envp);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
	posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
	posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	if (group == Group::kOwn) {
		posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
		// Group 0 means a new group whose id is the child's own pid, which `sendSignalToGroup`
		// relies on.
		posix_spawnattr_setpgroup(&attributes, 0);
	}
	pid_t spawnedPid = -1;
	const int spawned =
	    posix_spawn(&spawnedPid, argvPointers[0], &actions, &attributes, argvPointers.data(), envPointers.data());
	posix_spawnattr_destroy(&attributes);
	posix_spawn_file_actions_destroy(&actions);
	// The parent must drop its write ends, or the readers would never see end of file.
	close(outPipe[1]);
	close(errPipe[1]);
	if (spawned != 0) {
		close(outPipe[0]);
		close(errPipe[0]);
		return;
	}
	pid = spawnedPid;
	ownGroup = group == Group::kOwn;
	// The pid and the eventfd must be set before the threads start, since they use both without
	// the lock.
	reapedEvent = eventfd(0, EFD_CLOEXEC);
	openStreams = 2;
	outReader = std::thread([this, fd = outPipe[0]] { collect(fd, outText); });
	errReader = std::thread([this, fd = errPipe[0]] { collect(fd, errText); });
	reaper = std::thread([this] { reap(); });
}

HostProcess::~HostProcess()
{
	if (pid <= 0) {
		return;
	}
	sendSignal(SIGKILL);
	// Joins the threads, which still use the eventfd, so it can be closed only afterwards.
	wait();
	close(reapedEvent);
}

void HostProcess::reap()
{
	// Wait without reaping first: until `exited` is set the pid cannot be reused, so
	// sendSignal never reaches a stranger.
	siginfo_t info = {};
	while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
	}
	{
		std::lock_guard lock(mutex);
		exited = true;
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	{
		std::lock_guard lock(mutex);
		waitStatus = status;
	}
	changed.notify_all();
	// An eventfd write takes exactly 8 bytes. Nobody reads the value back, so the descriptor stays
	// readable and wakes both readers.
	const uint64_t one = 1;
	[[maybe_unused]] const ssize_t written = write(reapedEvent, &one, sizeof one);
}

// Owns `fd` and closes it at the end. While the child lives, poll guards the read; afterwards, end
// of file or an empty pipe (EAGAIN) ends the loop.
void HostProcess::collect(int fd, std::string &sink)
{
	char buffer[4096];
	bool childGone = false;
	for (;;) {
		if (!childGone) {
			pollfd fds[2] = {{fd, POLLIN, 0}, {reapedEvent, POLLIN, 0}};
			if (poll(fds, 2, -1) < 0) {
				continue;
			}
			if ((fds[1].revents & POLLIN) != 0) {
				// Everything the child wrote is in the pipe now: drain it without blocking.
				childGone = true;
				fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
			}
		}
		const ssize_t n = read(fd, buffer, sizeof buffer);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n < 0 && errno == EAGAIN && !childGone) {
			continue;
		}
		std::lock_guard lock(mutex);
		if (n <= 0) {
			--openStreams;
			changed.notify_all();
			break;
		}
		sink.append(buffer, static_cast<size_t>(n));
		changed.notify_all();
	}
	close(fd);
}

bool HostProcess::waitForOutput(std::string_view text, std::chrono::seconds bound)
{
	std::unique_lock lock(mutex);
	// Searches the whole text each time, so a match split across two reads, or one that arrived
	// before the call, is found.
	changed.wait_for(lock, bound, [&] { return outText.find(text) != std::string::npos || exited; });
	return outText.find(text) != std::string::npos;
}

void HostProcess::sendSignal(int signal)
{
	std::lock_guard lock(mutex);
	// Never signal a pid that has been reaped: it may belong to another process by now.
	if (pid > 0 && !exited) {
		kill(pid, signal);
	}
}

void HostProcess::sendSignalToGroup(int signal)
{
	std::lock_guard lock(mutex);
	// The group is the child's pid, and stays taken while the child is not reaped.
	if (pid > 0 && ownGroup && !exited) {
		// A negative pid addresses a group: for child 4321, kill(-4321) reaches each process in
		// group 4321.
		kill(-pid, signal);
	}
}

int HostProcess::wait(std::chrono::seconds bound)
{
	if (pid <= 0) {
		return kNotStarted;
	}
	{
		std::unique_lock lock(mutex);
		if (!changed.wait_for(lock, bound, [&] { return exited; })) {
			killedByGuard = true;
			// The lock is still held and `exited` is false, so the pid still belongs to the child.
			kill(pid, SIGKILL);
		}
	}
	for (std::thread *thread : {&reaper, &outReader, &errReader}) {
		// A later call, such as the destructor's, finds the threads already joined and returns the
		// same result.
		if (thread->joinable()) {
			thread->join();
		}
	}
	std::lock_guard lock(mutex);
	if (killedByGuard) {
		return kKilledByHangGuard;
	}
	if (WIFEXITED(waitStatus)) {
		return WEXITSTATUS(waitStatus);
	}
	// A child that calls exit(3) gives 3; one ended by SIGKILL from `sendSignal` gives -9.
	return WIFSIGNALED(waitStatus) ? -WTERMSIG(waitStatus) : kKilledByHangGuard;
}

std::string HostProcess::standardOutput() const
{
	std::lock_guard lock(mutex);
	return outText;
}

std::string HostProcess::standardError() const
{
	std::lock_guard lock(mutex);
	return errText;
}

std::vector<std::string> HostProcess::outputLines(std::string_view prefix) const
{
	std::vector<std::string> lines;
	// Works on a copy taken under the lock by `standardOutput`; holding the mutex here as well
	// would deadlock.
	std::istringstream in(standardOutput());
	std::string line;
	while (std::getline(in, line)) {
		// Searching backwards from position 0 can match only at the line's start. An empty prefix
		// accepts every line.
		if (line.rfind(prefix, 0) == 0) {
			lines.push_back(line);
		}
	}
	return lines;
}

} // namespace qxe2e
