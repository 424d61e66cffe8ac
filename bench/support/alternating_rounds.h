#pragma once

// A measured case and its baseline timed in alternating rounds inside one benchmark, so that a
// change of the machine's load moves both sides of a round alike: each round's ratio is kept,
// and their median is what the benchmark reports.
//
// Each repetition sets counters, averaged over the benchmark's threads: `ratio` (the median of
// the rounds' measured/baseline ratios, above 1 the measured side is slower), `fastest_ratio`
// (each side's fastest round, one over the other: other load on the machine, a busy sibling
// hyperthread most, only ever adds time, so this is the cost of the code alone), and
// `measured_ns` and `baseline_ns` (each side's median round). RatioReporter::printRoundRatio
// prints them across repetitions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace qx::bench {

class AlternatingRounds {
public:
	explicit AlternatingRounds(std::size_t expectedRounds)
	{
		measured.reserve(expectedRounds);
		baseline.reserve(expectedRounds);
		ratios.reserve(expectedRounds);
	}

	// Runs `measuredNs` and `baselineNs`, each of which returns the nanoseconds it timed, the
	// one or the other first from round to round. Returns the seconds of both, for
	// State::SetIterationTime.
	template <class Measured, class Baseline> double round(Measured measuredNs, Baseline baselineNs)
	{
		double m = 0;
		double b = 0;
		if (ratios.size() % 2 == 0) {
			m = measuredNs();
			b = baselineNs();
		} else {
			b = baselineNs();
			m = measuredNs();
		}
		return record(m, b);
	}

	// Keeps a round whose two sides were timed elsewhere (in another process, say). Returns the
	// seconds of both, for State::SetIterationTime.
	double record(double measuredNs, double baselineNs)
	{
		measured.push_back(measuredNs);
		baseline.push_back(baselineNs);
		if (baselineNs > 0) {
			ratios.push_back(measuredNs / baselineNs);
		}
		return (measuredNs + baselineNs) * 1e-9;
	}

	void report(benchmark::State &state)
	{
		using benchmark::Counter;
		if (!measured.empty() && !baseline.empty()) {
			const double fastestBaseline = *std::min_element(baseline.begin(), baseline.end());
			if (fastestBaseline > 0) {
				state.counters["fastest_ratio"] =
				    Counter(*std::min_element(measured.begin(), measured.end()) / fastestBaseline,
					    Counter::kAvgThreads);
			}
		}
		state.counters["ratio"] = Counter(median(ratios), Counter::kAvgThreads);
		state.counters["measured_ns"] = Counter(median(measured), Counter::kAvgThreads);
		state.counters["baseline_ns"] = Counter(median(baseline), Counter::kAvgThreads);
	}

	// The nanoseconds `call` takes on the steady clock.
	template <class Call> static double timeNs(Call call)
	{
		const auto start = std::chrono::steady_clock::now();
		call();
		const auto end = std::chrono::steady_clock::now();
		return std::chrono::duration<double, std::nano>(end - start).count();
	}

private:
	static double median(std::vector<double> &values)
	{
		if (values.empty()) {
			return 0;
		}
		const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
		std::nth_element(values.begin(), middle, values.end());
		return *middle;
	}

	std::vector<double> measured;
	std::vector<double> baseline;
	std::vector<double> ratios;
};

} // namespace qx::bench
