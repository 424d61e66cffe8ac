#pragma once

// The whole chain from outside: qx-rtc-host publishing through the Janus client library into
// the sandbox's Janus, and qx-rtc-view recording what Janus forwards, both as child processes
// in a test directory of their own.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "counter_run.h"
#include "host_process.h"
#include "room_summary.h"
#include "temp_dir.h"

namespace qxjanuse2e {

using Environment = std::vector<std::pair<std::string, std::string>>;
using Fields = std::map<std::string, std::string>;

// "name k1=v1 k2=v2 ..." -> {k1: v1, k2: v2}.
inline Fields fields(const std::string &line)
{
	Fields result;
	std::istringstream words(line);
	std::string word;
	while (words >> word) {
		if (const size_t equals = word.find('='); equals != std::string::npos) {
			result[word.substr(0, equals)] = word.substr(equals + 1);
		}
	}
	return result;
}

// A field as a number; -1 when it is absent.
inline int64_t number(const Fields &values, const std::string &name)
{
	const auto found = values.find(name);
	return found == values.end() ? -1 : std::stoll(found->second);
}

// The fields of the first line of `process` starting with `prefix`; empty when none.
inline Fields firstLine(const qxe2e::HostProcess &process, std::string_view prefix)
{
	const std::vector<std::string> lines = process.outputLines(prefix);
	return lines.empty() ? Fields{} : fields(lines.front());
}

// Checks the frame counters of a viewer's recording: every one readable, none going back, and
// one missing only where someone counted a drop (libobs's video thread, the library's encoder
// queue, or the viewer's recording), as the host's result line `cycle` and the recording's
// `summary` say. Returns the run for the caller's own checks.
inline qxe2e::CounterRun expectOnlyCountedGaps(const std::vector<std::optional<uint32_t>> &counters,
					       const Fields &cycle, const qxe2e::RoomSummary &summary)
{
	const qxe2e::CounterRun run = qxe2e::analyzeCounterRun(counters);
	EXPECT_EQ(run.unreadable, 0u);
	EXPECT_EQ(run.backwards, 0u);
	EXPECT_LE(static_cast<int64_t>(run.missing), number(cycle, "host-skipped") +
							 number(cycle, "library-video-dropped") +
							 summary.video.droppedFromRecording)
	    << "gaps " << run.gaps;
	return run;
}

class JanusE2eTest : public testing::Test {
protected:
	static constexpr uint32_t kWidth = 640;
	static constexpr uint32_t kHeight = 360;

	// qx-rtc-host on the Janus client library, publishing the test scene at kWidth x kHeight
	// under the live id `liveId` (the room's name).
	std::unique_ptr<qxe2e::HostProcess> startHost(const std::string &liveId, std::vector<std::string> arguments,
						      const Environment &environment = {})
	{
		std::vector<std::string> all = {"--client-library",
						QX_JANUS_E2E_LIBRARY,
						"--size",
						std::to_string(kWidth) + "x" + std::to_string(kHeight),
						"--key",
						liveId + "?e2e-secret"};
		all.insert(all.end(), arguments.begin(), arguments.end());
		Environment variables = environment;
#ifdef QX_JANUS_E2E_HOST_PRELOAD
		variables.emplace_back("LD_PRELOAD", QX_JANUS_E2E_HOST_PRELOAD);
		// GStreamer's plugin scanner would inherit the preload, fail under LeakSanitizer and
		// leave the registry stale for the next run: use the registry the plain runs cached.
		variables.emplace_back("GST_REGISTRY_UPDATE", "no");
		// The slow unwinder that GLib's one deliberate leak needs (tests/janus/CMakeLists.txt)
		// makes libobs and Mesa crawl, so the host is checked for memory errors only here: the
		// e2e suite checks the host for leaks, the client suite the library.
		variables.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
#endif
		return std::make_unique<qxe2e::HostProcess>(QX_JANUS_E2E_HOST, all, dir.path().string(), variables);
	}

	// qx-rtc-view recording `room` into recordDir() until its publisher leaves.
	std::unique_ptr<qxe2e::HostProcess> startViewer(const std::string &room)
	{
		return std::make_unique<qxe2e::HostProcess>(QX_JANUS_E2E_VIEWER,
							    std::vector<std::string>{"--room", room, "--record",
										     recordDir(), "--wait", "60",
										     "--duration", "120"},
							    dir.path().string());
	}

	std::string recordDir() const
	{
		return dir.file("recording");
	}

	static std::string diagnostics(const qxe2e::HostProcess &process)
	{
		return "stdout:\n" + process.standardOutput() + "\nstderr:\n" + process.standardError();
	}

	qxe2e::TempDir dir;
};

} // namespace qxjanuse2e
