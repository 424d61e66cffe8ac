/*
 * Runs a libobs host in one process, publishes a scene through an output for a number of
 * start/stop cycles and turns what was observed into an exit code. runHost prepares the
 * environment and the client library, starts libobs, loads the module and builds scene and
 * session. runCycle then starts the output, waits, stops it and judges the cycle by the statuses
 * seen and by the difference between counters read before and after. Statuses enter through a
 * callback into StatusLog, which wakes the waiting main thread; both threads print through the one
 * Console.
 */
#include "host_run.h"

#include "client_library.h"
#include "cycle_verdict.h"
#include "host_scene.h"
#include "host_service.h"
#include "publish_session.h"
#include "room_monitor.h"
#include "stop_signals.h"
#include "test_source.h"

#include "headless/obs_host.h"
#include "qx_base/clean_text.h"

#include <obs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

namespace qxhost {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char *kLoopbackEnvironment = "QXRTC_LOOPBACK";
constexpr auto kProgressInterval = std::chrono::seconds(1);
// How long the room may take to answer a stop before the next cycle starts anyway: a
// guard against a library that never answers, not an expected time.
constexpr auto kLeaveBound = std::chrono::seconds(10);

// Lines to the console from the main thread and the status thread, never interleaved. Each
// is cleaned first: room ids, errors and libobs's lines carry text from outside, which must
// not steer a terminal nor forge a line.
class Console {
public:
	static constexpr std::size_t kMaxLineBytes = 4096;

	Console(std::ostream &out, std::ostream &err) : results(out), problems(err) {}
	void line(const std::string &text)
	{
		// Cleaned before the lock is taken, so the other thread waits for no more than the write.
		// endl flushes each line, so a reader on a pipe sees progress as it happens.
		const std::string clean = qx_text::clean(text, kMaxLineBytes);
		std::lock_guard lock(mutex);
		results << clean << std::endl;
	}
	void problem(const std::string &text)
	{
		const std::string clean = qx_text::clean(text, kMaxLineBytes);
		std::lock_guard lock(mutex);
		problems << "qx-rtc-host: " << clean << std::endl;
	}

private:
	std::mutex mutex;
	std::ostream &results;
	std::ostream &problems;
};

// QXRTC_LOOPBACK gains "record=DIR" unless it already says where to record.
void requestRecording(const std::string &directory, Console &console)
{
	// runHost calls this before it loads the client library and starts libobs, so the variable is
	// in place for whatever reads it there, and setenv does not race with libobs's threads.
	const char *current = std::getenv(kLoopbackEnvironment);
	std::string value = current != nullptr ? current : "";
	if (value.find("record=") != std::string::npos) {
		console.line("recording: " + std::string(kLoopbackEnvironment) +
			     " already names a directory; --record " + directory + " is not used");
		return;
	}
	// Entries are separated by ';'. With the value "a=1" and the directory /tmp/r the result is
	// "a=1;record=/tmp/r"; an empty value, or one that ends in ';', gets no extra separator.
	if (!value.empty() && value.back() != ';') {
		value += ';';
	}
	value += "record=" + fs::absolute(directory).string();
	setenv(kLoopbackEnvironment, value.c_str(), 1);
}

// One line per status: the call data's keys, each with its value.
std::string formatStatus(const qx_push_status::Report &status)
{
	return std::string(qx_push_status::kStatusKey) + "=" + std::to_string(status.status) + " " +
	       qx_push_status::kConferenceIdKey + "=" + status.conferenceId + " " + qx_push_status::kLiveIdKey + "=" +
	       status.liveId;
}

// Statuses as they arrive, for the cycle in progress.
class StatusLog {
public:
	explicit StatusLog(Console &out) : console(out) {}

	// Runs on the thread that delivers the status. The line is printed before this class's lock is
	// taken, so the two mutexes are not held together; the wake comes after the push, so the main
	// thread finds the status when it looks.
	void record(const qx_push_status::Report &status)
	{
		console.line(formatStatus(status));
		{
			std::lock_guard lock(mutex);
			statuses.push_back(status);
		}
		StopSignals::wake();
	}

	std::vector<qx_push_status::Report> take()
	{
		std::lock_guard lock(mutex);
		return std::exchange(statuses, {});
	}

	bool has(int64_t status)
	{
		std::lock_guard lock(mutex);
		return std::any_of(statuses.begin(), statuses.end(),
				   [&](const qx_push_status::Report &s) { return s.status == status; });
	}

private:
	Console &console;
	std::mutex mutex;
	std::vector<qx_push_status::Report> statuses;
};

// The host's own frame counters, as libobs keeps them.
struct HostCounters {
	uint32_t lagged = 0;  // frames the graphics thread rendered late (repeated in the output)
	uint32_t skipped = 0; // frames the video thread dropped because its consumers were slow
	int32_t sent = 0;     // frames handed to our output since it last began to take data

	// lagged and skipped run on across cycles, so runCycle reports their difference; sent restarts
	// with a new capture and is not subtracted.
	static HostCounters read(obs_output_t *output)
	{
		return {obs_get_lagged_frames(), video_output_get_skipped_frames(obs_get_video()),
			obs_output_get_total_frames(output)};
	}
};

// The frames handed to the output in this cycle: libobs counts them from the output's last
// capture on, so none when it began no capture since the cycle started.
int32_t cycleFrames(const PublishSession &session, uint64_t capturesBefore)
{
	// If cycle 1 sent 150 frames and cycle 2 begins no capture, libobs still returns 150; the
	// unchanged capture count turns that into 0 for cycle 2.
	return session.captures() > capturesBefore ? obs_output_get_total_frames(session.output()) : 0;
}

std::string progressLine(Clock::duration elapsed, const std::optional<RoomCounters> &room, const HostCounters &host)
{
	std::ostringstream line;
	line << "progress t=" << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() << "s";
	if (room) {
		line << " video=" << room->videoAccepted << " audio=" << room->audioAccepted
		     << " rejected=" << room->videoRejected << "/" << room->audioRejected
		     << " dropped=" << room->videoDropped << "/" << room->audioDropped;
	} else {
		line << " host-frames=" << host.sent << " (cannot see the room)";
	}
	return line.str();
}

// The two flags are independent: a cycle cut short by a signal can still be ok. A refused start
// leaves both false, so runHost goes on to the next cycle.
struct CycleOutcome {
	bool ok = false;
	bool interrupted = false;
};

CycleOutcome runCycle(uint32_t cycle, const HostOptions &options, PublishSession &session, StatusLog &statuses,
		      const RoomMonitor &monitor, Console &console)
{
	const std::string name = "cycle " + std::to_string(cycle) + "/" + std::to_string(options.cycles);
	const std::optional<RoomCounters> roomBefore = monitor.read();
	const std::optional<LibraryCounters> libraryBefore = monitor.library();
	const HostCounters hostBefore = HostCounters::read(session.output());
	const uint64_t capturesBefore = session.captures();
	// Drops statuses that arrived after the previous cycle was judged; a leftover kFailed would
	// end this cycle's wait at once. They have been printed already.
	statuses.take();

	std::string error;
	if (!session.start(error)) {
		console.line(name + " result=failed reason=start-refused");
		console.problem("the output did not start: " + error);
		return {};
	}
	console.line(name + " started");

	const Clock::time_point started = Clock::now();
	// A duration of 0 or less gives no deadline: the cycle then runs until a stop signal or a
	// failed status.
	const std::optional<Clock::time_point> deadline =
	    options.durationSeconds > 0
		? std::optional(started + std::chrono::duration_cast<Clock::duration>(
					      std::chrono::duration<double>(options.durationSeconds)))
		: std::nullopt;
	Clock::time_point nextProgress = started + kProgressInterval;
	// Publishing failed for good once status 4 came: nothing is retried, so stop now.
	while (!StopSignals::requested() && !statuses.has(qx_push_status::kFailed) &&
	       (!deadline || Clock::now() < *deadline)) {
		// Sleeps until whichever comes first. With a duration of 2.5 s the waits end at 1 s, 2 s
		// and 2.5 s, and the last one ends the loop without a progress line.
		const Clock::time_point until = deadline ? std::min(nextProgress, *deadline) : nextProgress;
		// A wait that returns true skips the progress line and goes back to the loop's conditions.
		// nextProgress has not moved then, so a tick that fell due is printed on a later pass, if
		// there is one.
		if (!StopSignals::waitUntil(until) && Clock::now() >= nextProgress) {
			std::optional<RoomCounters> room = monitor.read();
			if (room && roomBefore) {
				room = room->since(*roomBefore);
			}
			HostCounters host = HostCounters::read(session.output());
			host.sent = cycleFrames(session, capturesBefore);
			console.line(progressLine(Clock::now() - started, room, host));
			// Advanced from the last tick, not from now, so a late line does not shift those after
			// it.
			nextProgress += kProgressInterval;
		}
	}
	// Read before the stop: a signal that arrives while the output stops is left for runHost's
	// check ahead of the next cycle.
	const bool interrupted = StopSignals::requested();

	session.stop();
	// The room answers the stop later; let it, so that a next start finds the room left.
	monitor.waitUntilIdle(kLeaveBound);

	// Taken after the stop and the wait, so statuses that came in during either still count for
	// this cycle.
	const std::vector<qx_push_status::Report> seen = statuses.take();
	const auto sawStatus = [&seen](int64_t status) {
		return std::any_of(seen.begin(), seen.end(),
				   [status](const qx_push_status::Report &s) { return s.status == status; });
	};
	const HostCounters hostAfter = HostCounters::read(session.output());
	const int32_t hostFrames = cycleFrames(session, capturesBefore);

	const std::optional<RoomCounters> roomAfter = monitor.read();
	// A difference needs both readings. If either is missing, the zeros in room go unused: the
	// verdict gets no room counters and the line says room=unseen.
	const bool roomSeen = roomAfter && roomBefore;
	const RoomCounters room = roomSeen ? roomAfter->since(*roomBefore) : RoomCounters{};
	const std::optional<LibraryCounters> libraryAfter = monitor.library();
	const std::optional<LibraryCounters> library =
	    libraryAfter && libraryBefore ? std::optional(libraryAfter->since(*libraryBefore)) : std::nullopt;
	const char *reason = cycleFailure({sawStatus(qx_push_status::kPublishing), sawStatus(qx_push_status::kFailed),
					   roomSeen ? std::optional(room) : std::nullopt, library});
	const bool ok = reason == nullptr;

	std::ostringstream line;
	line << name << " result=" << (ok ? "ok" : "failed");
	if (!ok) {
		line << " reason=" << reason;
	}
	if (roomSeen) {
		line << " video=" << room.videoAccepted << " audio=" << room.audioAccepted
		     << " video-rejected=" << room.videoRejected << " audio-rejected=" << room.audioRejected
		     << " video-dropped=" << room.videoDropped << " audio-dropped=" << room.audioDropped
		     << " first-video-ts=" << room.firstVideoTimestamp
		     << " first-audio-ts=" << room.firstAudioTimestamp;
	} else {
		line << " room=unseen";
	}
	if (library) {
		line << " library-video-pushed=" << library->videoPushed
		     << " library-audio-pushed=" << library->audioPushed
		     << " library-video-dropped=" << library->videoDropped
		     << " library-audio-dropped=" << library->audioDropped
		     << " library-turned-away=" << library->turnedAway << " library-webrtcups=" << library->webrtcUps;
	}
	line << " host-frames=" << hostFrames << " host-lagged=" << hostAfter.lagged - hostBefore.lagged
	     << " host-skipped=" << hostAfter.skipped - hostBefore.skipped;
	console.line(line.str());
	return {ok, interrupted};
}

// The recording's files, sorted, after the room has made them final.
std::vector<std::string> recordingFiles(const std::string &directory)
{
	std::vector<std::string> files;
	std::error_code error;
	// With the error code, a directory that cannot be opened gives an empty list instead of an
	// exception.
	for (const auto &entry : fs::directory_iterator(directory, error)) {
		const std::string extension = entry.path().extension().string();
		if (extension == ".y4m" || extension == ".wav" || extension == ".png" || extension == ".json") {
			files.push_back(fs::absolute(entry.path()).string());
		}
	}
	std::sort(files.begin(), files.end());
	return files;
}

// Names the client library the module runs on; with --client-library, it must be that one
// and no other.
std::optional<std::string> checkClientLibrary(const HostOptions &options, Console &console)
{
	const std::vector<std::string> loaded = loadedClientLibraries();
	for (const std::string &library : loaded) {
		console.line("client-library: " + library);
	}
	if (options.clientLibraryPath.empty()) {
		return std::nullopt;
	}
	std::error_code error;
	// Links in the given path are resolved first, since the comparison is of plain strings. If
	// that fails, wanted is empty and matches no path. A second loaded client library also fails
	// the check, even when the wanted one is among them.
	const std::string wanted = fs::canonical(options.clientLibraryPath, error).string();
	if (loaded.size() != 1 || loaded.front() != wanted) {
		return "the module does not run on the client library " + wanted;
	}
	return std::nullopt;
}

bool hasMediaSupport(const ModuleDefaults &defaults, Console &console)
{
	const fs::path ffmpeg = fs::path(defaults.installedPluginDir) / "obs-ffmpeg.so";
	if (fs::exists(ffmpeg)) {
		return true;
	}
	console.problem("--media needs OBS's media source (" + ffmpeg.string() +
			", Debian's obs-studio package, which scripts/setup.sh installs)");
	return false;
}

} // namespace

// The order of setup matters: the environment and the client library come before libobs, and the
// module before the scene and the session. Leaving at any point destroys what exists in reverse
// order, so session and scene are gone before the host shuts libobs down.
int runHost(const HostOptions &options, const ModuleDefaults &defaults, std::ostream &out, std::ostream &err)
{
	Console console(out, err);
	if (!options.mediaPath.empty() && !hasMediaSupport(defaults, console)) {
		return kExitHostFailed;
	}
	if (!options.recordDir.empty()) {
		std::error_code error;
		fs::create_directories(options.recordDir, error);
		if (error) {
			console.problem("cannot make the recording directory " + options.recordDir + ": " +
					error.message());
			return kExitHostFailed;
		}
		requestRecording(options.recordDir, console);
	}
	if (options.verbose) {
		// Read by the log capture when libobs starts.
		setenv("QX_OBS_LOG_ECHO", "1", 1);
	}

	// Loaded ahead of the module, so that the dynamic loader can meet the module's dependency with
	// this copy; checkClientLibrary confirms the result once the module is in.
	if (!options.clientLibraryPath.empty()) {
		if (const std::optional<std::string> problem = preloadClientLibrary(options.clientLibraryPath)) {
			console.problem(*problem);
			return kExitHostFailed;
		}
	}

	try {
		// Declared before the host, so it outlives it and is still in place while libobs shuts
		// down.
		const StopSignals signals;
		qxheadless::HostOptions hostOptions;
		hostOptions.video.width = options.width;
		hostOptions.video.height = options.height;
		hostOptions.video.fpsNumerator = options.fpsNumerator;
		hostOptions.video.fpsDenominator = options.fpsDenominator;
		hostOptions.video.format = options.format == PixelFormat::I420 ? VIDEO_FORMAT_I420 : VIDEO_FORMAT_NV12;
		hostOptions.audio.sampleRate = options.audioRate;
		hostOptions.display.width = options.width;
		hostOptions.display.height = options.height;
		qxheadless::ObsHost host(hostOptions);

		registerTestSource();
		registerHostService();
		const std::optional<ModuleFiles> module = options.pluginSearchPaths.empty()
							      ? chooseModule(options, defaults)
							      : searchModule(options, defaults);
		if (!module) {
			console.problem(
			    options.pluginSearchPaths.empty()
				? "no qx-rtc-output module in the build tree nor installed; name one with --module"
				: "libobs's module search found no qx-rtc-output below the --plugin-search-path "
				  "prefixes");
			return kExitHostFailed;
		}
		host.loadModule(module->binary, module->data);
		console.line("module: " + module->binary + " (data " + module->data + ")");
		if (const std::optional<std::string> problem = checkClientLibrary(options, console)) {
			console.problem(*problem);
			return kExitHostFailed;
		}
		if (!options.mediaPath.empty()) {
			// Must come before finishModuleLoading and before HostScene, which looks for the media
			// source's type.
			host.loadModule(fs::path(defaults.installedPluginDir) / "obs-ffmpeg.so",
					fs::path(defaults.installedPluginDataDir) / "obs-ffmpeg");
		}
		host.finishModuleLoading();

		const RoomMonitor monitor;
		if (!monitor.visible()) {
			console.line(std::string("room: cannot see the room (the client library offers no loopback "
						 "statistics); success means ") +
				     (monitor.library() ? "status 2, a webrtcup and video and audio pushed into the "
							  "library's publishing pipeline"
							: "status 2 only"));
		}
		if (monitor.visible() && !monitor.canWait() && options.cycles > 1) {
			console.line("room: cannot wait for the room's answers; a restart may find the last leave "
				     "still pending");
		}

		// Starts as success and is lowered by a failed cycle; a later good cycle does not raise it
		// again.
		int exitCode = kExitPublished;
		{
			// The end of this block destroys the session, then the status log, then the scene, all
			// before the recording is flushed. The session's callback refers to statuses, so
			// statuses must be declared before it.
			const HostScene scene(options);
			if (!scene.error().empty()) {
				console.problem(scene.error());
				return kExitHostFailed;
			}
			StatusLog statuses(console);
			PublishSession session(
			    options, [&statuses](const qx_push_status::Report &status) { statuses.record(status); });
			if (!session.ok()) {
				console.problem("libobs did not create the qx_rtc_output output and its service");
				return kExitHostFailed;
			}
			std::ostringstream intro;
			intro << "publishing " << options.width << "x" << options.height << " "
			      << pixelFormatName(options.format) << " at " << options.fpsNumerator << "/"
			      << options.fpsDenominator << " fps, audio " << options.audioRate << " Hz, "
			      << (options.mediaPath.empty() ? "test scene" : "media " + options.mediaPath) << ", to "
			      << options.url << " as live id '" << liveIdOfKey(options.key) << "'";
			console.line(intro.str());

			for (uint32_t cycle = 1; cycle <= options.cycles; ++cycle) {
				if (StopSignals::requested()) {
					console.line("stopped on request");
					break;
				}
				const CycleOutcome outcome =
				    runCycle(cycle, options, session, statuses, monitor, console);
				if (!outcome.ok) {
					exitCode = kExitNotPublished;
				}
				if (outcome.interrupted) {
					console.line("stopped on request");
					break;
				}
			}
		}

		if (!options.recordDir.empty()) {
			if (monitor.flushRecording()) {
				const std::vector<std::string> files = recordingFiles(options.recordDir);
				for (const std::string &file : files) {
					console.line("recording: " + file);
				}
				if (files.empty()) {
					console.line("recording: nothing was recorded in " + options.recordDir);
				}
			} else {
				console.line("recording: the room does not record (not the loopback library?)");
			}
		}
		console.line(exitCode == kExitPublished ? "result=ok" : "result=failed");
		return exitCode;
	} catch (const std::exception &e) {
		// What the try block built has been destroyed by now, the host included; the messages are
		// read from the log capture's shared instance. In libobs a lower level is more severe, so
		// this picks errors and warnings.
		console.problem(e.what());
		// What libobs said about it (the dynamic loader's reason for a module, say).
		for (const std::string &text : qxheadless::LogCapture::instance().texts(
			 [](const qxheadless::LogLine &line) { return line.level <= LOG_WARNING; })) {
			// Cuts trailing blanks: in "failed\n" the last other character is at index 5, so 6 are
			// kept. For text of nothing but blanks the search gives npos, and npos + 1 is 0, which
			// leaves an empty string.
			console.problem("libobs: " + text.substr(0, text.find_last_not_of(" \t\r\n") + 1));
		}
		return kExitHostFailed;
	}
}

} // namespace qxhost
