/*
 * Checks dominantFrequency and rootMeanSquare on computed sine waves, whose frequency and level
 * are known exactly, and on silence, noise and input too short to analyse.
 */
#include "tone_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

std::vector<float> tone(double frequency, uint32_t rate, size_t count, double amplitude = 0.5)
{
	std::vector<float> samples(count);
	for (size_t i = 0; i < count; ++i) {
		samples[i] = static_cast<float>(
		    amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
	}
	return samples;
}

TEST(ToneAnalysisTest, FindsTheToneFrequency)
{
	const struct {
		double frequency;
		uint32_t rate;
		size_t count;
	} cases[] = {{440.0, 48000, 96000},  {100.0, 48000, 48000},   {997.0, 48000, 20000},
		     {5000.0, 44100, 44100}, {15000.0, 48000, 70000}, {440.0, 48000, 1024}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.frequency << " Hz at " << c.rate << ", " << c.count << " samples");
		const std::vector<float> samples = tone(c.frequency, c.rate, c.count);
		// One spectral line is rate/count wide; interpolation is far better than that.
		const double tolerance = c.count >= 16384 ? 0.5 : 0.2 * c.rate / static_cast<double>(c.count);
		// With 1024 samples the lines are 48000 / 1024 = 46.875 Hz apart, and a fifth of that
		// allows an error of 9.375 Hz. The longer inputs must come within 0.5 Hz.
		EXPECT_NEAR(qxe2e::dominantFrequency(samples, c.rate), c.frequency, tolerance);
	}
}

TEST(ToneAnalysisTest, FindsTheToneInNoiseAfterSilence)
{
	// Half a second of silence comes first, so an analysis of the opening samples alone would miss
	// the tone.
	std::vector<float> samples(24000, 0.0f);
	const std::vector<float> t = tone(440.0, 48000, 96000, 0.3);
	samples.insert(samples.end(), t.begin(), t.end());
	// The fixed seed makes the noise the same on each run.
	std::mt19937 random(7);
	std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
	for (float &s : samples) {
		s += noise(random);
	}
	EXPECT_NEAR(qxe2e::dominantFrequency(samples, 48000), 440.0, 0.5);
}

TEST(ToneAnalysisTest, NoToneInSilenceOrTooFewSamples)
{
	// 0.0 means that no tone was found. 1000 samples are too few although 1024 were enough above,
	// and a sample rate of 0 gives the same answer.
	EXPECT_EQ(qxe2e::dominantFrequency(std::vector<float>(48000, 0.0f), 48000), 0.0);
	EXPECT_EQ(qxe2e::dominantFrequency(tone(440.0, 48000, 1000), 48000), 0.0);
	EXPECT_EQ(qxe2e::dominantFrequency(tone(440.0, 48000, 4800), 0), 0.0);
}

TEST(ToneAnalysisTest, RootMeanSquareOfASine)
{
	// A sine's root mean square is its amplitude over the square root of 2, here about 0.3536. The
	// samples hold exactly 1000 periods, so no partial period shifts it.
	EXPECT_NEAR(qxe2e::rootMeanSquare(tone(1000.0, 48000, 48000, 0.5)), 0.5 / std::sqrt(2.0), 1e-4);
	EXPECT_EQ(qxe2e::rootMeanSquare({}), 0.0);
}

} // namespace
