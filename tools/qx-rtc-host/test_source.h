#pragma once

namespace qxhost {

// The input type id of the host's test source.
inline constexpr const char *kTestSourceId = "qx_host_test_source";
// Its one setting: the tone's frequency in Hz (a double, default 440).
inline constexpr const char *kTestSourceToneSetting = "tone_hz";

// Registers the test source with libobs; call once after obs_startup.
//
// A test source fills the canvas (its size is the canvas's base size) with a
// FrameCounterPattern whose counter goes up by one at every tick of libobs's graphics
// thread, that is once per rendered frame: reading the counters back from a recording
// shows exactly which frames arrived. A frame that libobs repeats because its graphics
// thread fell behind shows the same counter again. The source also plays a continuous
// sine tone, in both channels at 48000 Hz, in blocks of 10 ms timed by the system clock.
void registerTestSource();

} // namespace qxhost
