#include "headless/virtual_display.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace qxheadless {

namespace {

std::runtime_error systemError(const std::string &what)
{
	return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string findInPath(const char *program)
{
	const char *path = std::getenv("PATH");
	std::string directories = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
	std::size_t begin = 0;
	while (begin <= directories.size()) {
		std::size_t end = directories.find(':', begin);
		if (end == std::string::npos) {
			end = directories.size();
		}
		std::string candidate = directories.substr(begin, end - begin) + "/" + program;
		if (end > begin && access(candidate.c_str(), X_OK) == 0) {
			return candidate;
		}
		begin = end + 1;
	}
	throw std::runtime_error(std::string("no display usable and no ") + program + " in PATH");
}

class FileDescriptor {
public:
	explicit FileDescriptor(int owned = -1) : fd(owned) {}
	~FileDescriptor() { reset(); }
	FileDescriptor(const FileDescriptor &) = delete;
	FileDescriptor &operator=(const FileDescriptor &) = delete;
	int get() const { return fd; }
	void reset()
	{
		if (fd >= 0) {
			close(fd);
		}
		fd = -1;
	}

private:
	int fd;
};

// Waits up to `bound` for `pid` to end; kills it when it does not, and always reaps it.
void endChild(pid_t pid, std::chrono::milliseconds bound)
{
	// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the system call is the same.
	const FileDescriptor pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
	if (pidFd.get() >= 0) {
		// A signal (a user's second Ctrl-C, say) must not turn the bounded wait into an
		// unbounded one.
		const auto deadline = std::chrono::steady_clock::now() + bound;
		int ready = -1;
		while (ready < 0) {
			const auto left =
			    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
			pollfd exited{pidFd.get(), POLLIN, 0};
			ready = poll(&exited, 1, static_cast<int>(std::max<long>(left.count(), 0)));
			if (ready < 0 && errno != EINTR) {
				break;
			}
		}
		if (ready <= 0) {
			kill(pid, SIGKILL);
		}
	}
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
	}
}

// Xvfb ended before it reported a display: servers that start at the same moment can race for
// the same display's lock file, and the loser exits.
struct ServerExitedEarly : std::runtime_error {
	ServerExitedEarly() : std::runtime_error("Xvfb exited before reporting a display") {}
};

// Reads the display number that Xvfb writes, with a newline, to its -displayfd.
std::string readDisplayNumber(int fd, std::chrono::milliseconds bound)
{
	std::string number;
	const auto deadline = std::chrono::steady_clock::now() + bound;
	for (;;) {
		const auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		pollfd readable{fd, POLLIN, 0};
		const int ready = poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
		if (ready == 0) {
			throw std::runtime_error("Xvfb did not report a display in time");
		}
		if (ready < 0) {
			if (errno == EINTR) {
				continue;
			}
			throw systemError("poll on Xvfb's display pipe");
		}
		char buffer[32];
		const ssize_t got = read(fd, buffer, sizeof(buffer));
		if (got < 0 && errno == EINTR) {
			continue;
		}
		if (got <= 0) {
			throw ServerExitedEarly();
		}
		number.append(buffer, static_cast<std::size_t>(got));
		if (const auto newline = number.find('\n'); newline != std::string::npos) {
			number.resize(newline);
			return number;
		}
	}
}

} // namespace

VirtualDisplay::VirtualDisplay() : VirtualDisplay(Options{}) {}

VirtualDisplay::VirtualDisplay(const Options &options)
{
	const char *named = std::getenv("DISPLAY");
	if (!options.ownServer && named != nullptr && *named != '\0') {
		xDisplay = XOpenDisplay(named);
		if (xDisplay != nullptr) {
			displayName = named;
			return;
		}
	}
	startServer(options);
	xDisplay = XOpenDisplay(displayName.c_str());
	if (xDisplay == nullptr) {
		stopServer();
		throw std::runtime_error("cannot open the display " + displayName + " of the Xvfb just started");
	}
}

VirtualDisplay::~VirtualDisplay()
{
	XCloseDisplay(static_cast<Display *>(xDisplay));
	stopServer();
}

void VirtualDisplay::startServer(const Options &options)
{
	constexpr int kAttempts = 5;
	for (int attempt = 1;; ++attempt) {
		try {
			startServerOnce(options);
			return;
		} catch (const ServerExitedEarly &) {
			if (attempt == kAttempts) {
				throw;
			}
		}
		// Apart from the server that won the race, in a different order each time.
		std::this_thread::sleep_for(std::chrono::milliseconds(20 + (getpid() * 37 + attempt * 53) % 180));
	}
}

void VirtualDisplay::startServerOnce(const Options &options)
{
	const std::string program = findInPath("Xvfb");
	const std::string logPath = options.serverLog.empty() ? "/dev/null" : options.serverLog.string();
	const FileDescriptor logFd(open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	if (logFd.get() < 0) {
		throw systemError("open " + logPath);
	}
	int pipeFds[2];
	if (pipe2(pipeFds, O_CLOEXEC) != 0) {
		throw systemError("pipe2");
	}
	const FileDescriptor readEnd(pipeFds[0]);
	FileDescriptor writeEnd(pipeFds[1]);

	// Everything the child needs is prepared here: after fork only async-signal-safe calls.
	const std::string displayFd = std::to_string(writeEnd.get());
	const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
	std::vector<std::string> args = {program,    "-displayfd", displayFd, "-nolisten", "tcp",
					 "-noreset", "-screen",    "0",       screen};
	std::vector<char *> argv;
	for (std::string &arg : args) {
		argv.push_back(arg.data());
	}
	argv.push_back(nullptr);
	// The server gets this process's environment without LD_PRELOAD: what a test preloads
	// (a sanitizer runtime, shims) is meant for the test, and breaks the server.
	std::vector<char *> envp;
	for (char **variable = environ; *variable != nullptr; ++variable) {
		if (std::strncmp(*variable, "LD_PRELOAD=", 11) != 0) {
			envp.push_back(*variable);
		}
	}
	envp.push_back(nullptr);
	const pid_t parent = getpid();

	const pid_t pid = fork();
	if (pid < 0) {
		throw systemError("fork");
	}
	if (pid == 0) {
		// A session of its own: a terminal's Ctrl-C, sent to this process's group, must not
		// end the server under libobs; this process stops it.
		setsid();
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		if (getppid() != parent) {
			_exit(127);
		}
		fcntl(writeEnd.get(), F_SETFD, 0);
		dup2(logFd.get(), STDOUT_FILENO);
		dup2(logFd.get(), STDERR_FILENO);
		execve(program.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	xvfbPid = pid;
	// Only the child holds the write end now, so the read sees EOF when the child exits.
	writeEnd.reset();
	try {
		displayName = ":" + readDisplayNumber(readEnd.get(), options.startBound);
	} catch (...) {
		stopServer();
		throw;
	}
}

void VirtualDisplay::stopServer()
{
	if (xvfbPid == 0) {
		return;
	}
	kill(xvfbPid, SIGTERM);
	endChild(xvfbPid, std::chrono::milliseconds(10000));
	xvfbPid = 0;
}

} // namespace qxheadless
