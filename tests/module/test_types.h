#pragma once

#include <atomic>
#include <cstdint>
#include <set>

// Small types the tests register with libobs in place of other plug-ins.

namespace qxmoduletest {

// A service with a URL and a key from its settings "url" and "key"; get_url and get_key
// return null while the setting is unset.
inline constexpr const char *kTestServiceId = "qx_module_test_service";

// The companion input type the output looks for. Counts its instances.
inline constexpr const char *kCompanionTypeId = "qx-rtc-input";
inline constexpr const char *kCompanionDisplayName = "QX RTC Input";
struct CompanionCounts {
	std::atomic<int> created{0};
	std::atomic<int> destroyed{0};

	// Waits until `count` instances have been destroyed (libobs destroys released sources on
	// a task thread of its own); false at the bound.
	bool waitForDestroyed(int count) const;
};
CompanionCounts &companionCounts();

// A video source that fills the canvas with one colour: RGB(200, 100, 50), which the host's
// BT.709 partial-range conversion turns into Y/U/V 117/96/174.
inline constexpr const char *kColorSourceId = "qx_module_test_color";
inline constexpr uint8_t kColorY = 117;
inline constexpr uint8_t kColorU = 96;
inline constexpr uint8_t kColorV = 174;

// A raw output that asks the host for audio exactly as qx_rtc_output does (48000 Hz, 16-bit,
// stereo) and notes what each call brings: what the host hands such an output.
inline constexpr const char *kRawProbeOutputId = "qx_module_test_raw_probe";
struct RawProbeRecord {
	int audioCalls = 0;
	std::set<uint32_t> audioFramesPerCall;
	std::set<uint64_t> audioTimestamps;
	std::set<uint64_t> videoTimestamps;
};
// A copy of what the probe outputs have seen so far; `clearRawProbe` starts afresh.
RawProbeRecord rawProbeRecord();
void clearRawProbe();

// Registers the four types; once after obs_startup.
void registerTestTypes();
// Registers only the service type.
void registerTestService();

} // namespace qxmoduletest
