#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace qxheadless {

// An open connection to an X display for libobs's EGL-on-X11 renderer.
//
// Uses the display named by $DISPLAY when one is named and can be opened (unless
// `ownServer` asks otherwise); else starts a private Xvfb (`Xvfb -displayfd`, no TCP), which
// picks a free display number, so that several processes can each have their own; it runs
// with this process's environment minus LD_PRELOAD, in a session of its own, so that signals
// for this process's group (a terminal's Ctrl-C) do not reach it. The private server is
// stopped by its pid when the object is destroyed, and waited for, so no zombie is left;
// should this process die first, the server gets SIGTERM from the kernel (it is bound to the
// thread that started it: create the object on a thread that lives as long as the object).
//
// Throws std::runtime_error when no display can be had. Not copied, not moved. The object
// itself is not thread-safe; the X connection is the caller's to use as Xlib allows.
class VirtualDisplay {
public:
	struct Options {
		bool ownServer = false;
		uint32_t width = 1280;
		uint32_t height = 720;
		// Where the private server's own output goes; /dev/null when empty.
		std::filesystem::path serverLog;
		// How long the private server may take to report its display (a hang guard).
		std::chrono::milliseconds startBound{30000};
	};

	VirtualDisplay();
	explicit VirtualDisplay(const Options &options);
	~VirtualDisplay();
	VirtualDisplay(const VirtualDisplay &) = delete;
	VirtualDisplay &operator=(const VirtualDisplay &) = delete;

	// The Xlib `Display *`, as libobs's obs_set_nix_platform_display takes it.
	void *display() const { return xDisplay; }
	// The display's name, e.g. ":37".
	const std::string &name() const { return displayName; }
	// The private server's pid; 0 when an existing display is used.
	pid_t serverPid() const { return xvfbPid; }

private:
	// Starts a private Xvfb, again a few times when one exits before it reports a display.
	void startServer(const Options &options);
	void startServerOnce(const Options &options);
	void stopServer();

	void *xDisplay = nullptr;
	std::string displayName;
	pid_t xvfbPid = 0;
};

} // namespace qxheadless
