#pragma once

#include <cstdint>
#include <span>

namespace qxe2e {

// The frequency, in Hz, of the strongest tone in `samples` (one channel at `sampleRate`).
// Looks at the longest power-of-two stretch (at most 65536 samples) from the middle of the
// samples, with a Hann window and interpolation between spectral lines: a steady tone of
// a few seconds is found to within a fraction of a hertz. 0 when there are fewer than
// 1024 samples or nothing but silence.
double dominantFrequency(std::span<const float> samples, uint32_t sampleRate);

// The root mean square of `samples`; 0 for none.
double rootMeanSquare(std::span<const float> samples);

} // namespace qxe2e
