/*
 * Finds the strongest frequency in a stretch of sound and measures its level. The samples are
 * windowed and passed through an FFT, the largest line is picked, and its two neighbours refine
 * the position. The level is computed separately from the plain samples.
 */
#include "tone_analysis.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

namespace qxe2e {
namespace {

constexpr size_t kMinimumLength = 1024;
constexpr size_t kMaximumLength = 65536;

// In-place radix-2 transform; the size must be a power of two, which dominantFrequency ensures.
void fft(std::vector<std::complex<double>> &a)
{
	const size_t n = a.size();
	// Puts the values in bit-reversed order, with j as the reversal of i: for n = 8, index 1 swaps
	// with 4. The i < j test keeps a pair from being swapped back.
	for (size_t i = 1, j = 0; i < n; ++i) {
		size_t bit = n >> 1;
		for (; (j & bit) != 0; bit >>= 1) {
			j ^= bit;
		}
		j ^= bit;
		if (i < j) {
			std::swap(a[i], a[j]);
		}
	}
	for (size_t length = 2; length <= n; length <<= 1) {
		const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
		const std::complex<double> step(std::cos(angle), std::sin(angle));
		for (size_t start = 0; start < n; start += length) {
			std::complex<double> w(1.0, 0.0);
			for (size_t k = 0; k < length / 2; ++k) {
				const std::complex<double> even = a[start + k];
				const std::complex<double> odd = a[start + k + length / 2] * w;
				a[start + k] = even + odd;
				a[start + k + length / 2] = even - odd;
				w *= step;
			}
		}
	}
}

} // namespace

double dominantFrequency(std::span<const float> samples, uint32_t sampleRate)
{
	if (samples.size() < kMinimumLength || sampleRate == 0) {
		return 0.0;
	}
	// 5000 samples give n = 4096 and an offset of 452, leaving equal parts unused at both ends.
	size_t n = kMinimumLength;
	while (n * 2 <= samples.size() && n * 2 <= kMaximumLength) {
		n *= 2;
	}
	const size_t offset = (samples.size() - n) / 2;

	std::vector<std::complex<double>> spectrum(n);
	for (size_t i = 0; i < n; ++i) {
		const double window =
		    0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
		spectrum[i] = static_cast<double>(samples[offset + i]) * window;
	}
	fft(spectrum);

	size_t peak = 0;
	double peakMagnitude = 0.0;
	for (size_t k = 1; k < n / 2; ++k) {
		const double magnitude = std::abs(spectrum[k]);
		if (magnitude > peakMagnitude) {
			peakMagnitude = magnitude;
			peak = k;
		}
	}
	if (peak == 0 || peakMagnitude < 1e-9) {
		return 0.0;
	}

	// A parabola through the logarithms of the peak and its neighbours places the tone
	// between two spectral lines.
	double delta = 0.0;
	if (peak + 1 < n / 2) {
		// The tiny addend keeps the logarithm finite when a neighbour is exactly zero.
		const double left = std::log(std::abs(spectrum[peak - 1]) + 1e-300);
		const double centre = std::log(peakMagnitude);
		const double right = std::log(std::abs(spectrum[peak + 1]) + 1e-300);
		const double denominator = left - 2.0 * centre + right;
		if (denominator < 0.0) {
			// The shift goes towards the stronger neighbour and is 0 when both are equal; a
			// negative denominator means the parabola has a maximum.
			delta = 0.5 * (left - right) / denominator;
		}
	}
	// At 48000 Hz and n = 4096 lines are 11.72 Hz apart, so 440 Hz lies near 37.55: peak 38 with a
	// negative delta.
	return (static_cast<double>(peak) + delta) * sampleRate / static_cast<double>(n);
}

double rootMeanSquare(std::span<const float> samples)
{
	if (samples.empty()) {
		return 0.0;
	}
	double sum = 0.0;
	for (float s : samples) {
		sum += static_cast<double>(s) * s;
	}
	return std::sqrt(sum / static_cast<double>(samples.size()));
}

} // namespace qxe2e
