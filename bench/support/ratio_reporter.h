#pragma once

// The console table of a benchmark program, plus each figure as a ratio to a baseline measured
// in the same run.
//
// The reporter keeps, per benchmark, its time per iteration (real and CPU) and its
// items_per_second counter, then prints "label = 1.23x" lines for the (measured, baseline)
// pairs its program asks for. A benchmark is known by its name without the repetition count,
// e.g. "BM_Post/real_time/threads:4" or "BM_PublisherPush/threads:2". Runs that reported an
// error are never kept. A ratio whose measured or baseline figure is missing (filtered out, or
// not reported by that benchmark) is not printed.
//
// `printSpreadRatio` looks past the representative: from every repetition it prints the ratio
// of the fastest figures and of the medians, and each side's minimum, median and maximum, so
// that a ratio can be judged against the noise of its own run.
//
// Threads: Google Benchmark calls ReportRuns on the thread that runs the benchmarks; print the
// ratios from that thread after RunSpecifiedBenchmarks returns.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qx::bench {

// Which figures stand for a benchmark that ran more than once.
enum class Representative {
	// The median aggregate when the run has one (repetitions were asked for); otherwise the
	// fastest repetition, which without repetitions is the only run.
	MedianWhenPresent,
	// The best any repetition reached, figure by figure: on a shared machine other load only
	// ever adds time, so the best is the steadiest estimate of the cost itself.
	Fastest,
};

enum class Clock { Real, Cpu };

class RatioReporter : public benchmark::ConsoleReporter {
public:
	explicit RatioReporter(Representative choice) : representative(choice) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			keep(run);
		}
	}

	// Prints "label = <measured time / baseline time>x"; above 1 the measured one is slower.
	void printTimeRatio(std::string_view label, const std::string &measured, const std::string &baseline,
			    Clock clock) const
	{
		const Figures *m = find(measured);
		const Figures *b = find(baseline);
		if (m && b) {
			printRatio(label, m->time(clock), b->time(clock));
		}
	}

	// Prints the ratio of the fastest and of the median repetitions of the two, each side's
	// min/median/max in nanoseconds, and the number of repetitions; above 1 the measured one is
	// slower. `counter`, when given, is a time in nanoseconds the benchmark reported per
	// repetition, taken instead of the clock; `baselineCounter`, when given, is the baseline's
	// (so that one benchmark can time both sides, alternating them).
	void printSpreadRatio(std::string_view label, const std::string &measured, const std::string &baseline,
			      Clock clock, std::string_view counter = {}, std::string_view baselineCounter = {}) const
	{
		auto m = repetitionsOf(measured);
		auto b = repetitionsOf(baseline);
		if (!m || !b) {
			return;
		}
		const Spread ms = spreadOf(*m, clock, counter);
		const Spread bs = spreadOf(*b, clock, baselineCounter.empty() ? counter : baselineCounter);
		if (ms.count == 0 || bs.count == 0 || bs.min <= 0 || bs.median <= 0) {
			return;
		}
		std::printf("%.*s = %.2fx fastest, %.2fx median  (ns min/median/max: %.1f/%.1f/%.1f over "
			    "%.1f/%.1f/%.1f; %zu/%zu reps)\n",
			    static_cast<int>(label.size()), label.data(), ms.min / bs.min, ms.median / bs.median,
			    ms.min, ms.median, ms.max, bs.min, bs.median, bs.max, ms.count, bs.count);
	}

	// Prints "label = <measured items_per_second / baseline's>x"; above 1 the measured one is faster.
	void printThroughputRatio(std::string_view label, const std::string &measured,
				  const std::string &baseline) const
	{
		const Figures *m = find(measured);
		const Figures *b = find(baseline);
		if (m && b) {
			printRatio(label, m->itemsPerSecond, b->itemsPerSecond);
		}
	}

private:
	struct Figures {
		double realTime = 0;
		double cpuTime = 0;
		double itemsPerSecond = 0;

		double time(Clock clock) const { return clock == Clock::Real ? realTime : cpuTime; }
	};

	// One repetition, times in nanoseconds.
	struct Sample {
		Figures figures;
		std::map<std::string, double, std::less<>> counters;
	};

	struct Spread {
		double min = 0;
		double median = 0;
		double max = 0;
		std::size_t count = 0;
	};

	static double nanoseconds(const Run &run, double adjusted)
	{
		return adjusted * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
		       benchmark::GetTimeUnitMultiplier(run.time_unit);
	}

	static Spread spreadOf(const std::vector<Sample> &samples, Clock clock, std::string_view counter)
	{
		std::vector<double> values;
		for (const Sample &sample : samples) {
			if (counter.empty()) {
				values.push_back(sample.figures.time(clock));
			} else if (auto it = sample.counters.find(counter); it != sample.counters.end()) {
				values.push_back(it->second);
			}
		}
		if (values.empty()) {
			return {};
		}
		std::sort(values.begin(), values.end());
		const std::size_t n = values.size();
		const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
		return {values.front(), median, values.back(), n};
	}

	const std::vector<Sample> *repetitionsOf(const std::string &name) const
	{
		auto it = repetitions.find(name);
		return it == repetitions.end() ? nullptr : &it->second;
	}

	struct Kept {
		Figures figures;
		bool fromMedian = false;
	};

	static std::string nameOf(const Run &run)
	{
		benchmark::BenchmarkName name = run.run_name;
		name.repetitions.clear();
		return name.str();
	}

	static Figures figuresOf(const Run &run)
	{
		auto items = run.counters.find("items_per_second");
		return {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(),
			items == run.counters.end() ? 0.0 : items->second.value};
	}

	void keep(const Run &run)
	{
		const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
		const bool repetition = run.run_type == Run::RT_Iteration;
		const bool wanted = repetition || (median && representative == Representative::MedianWhenPresent);
		if (run.error_occurred) {
			return;
		}
		if (repetition) {
			Sample sample{figuresOf(run), {}};
			sample.figures.realTime = nanoseconds(run, sample.figures.realTime);
			sample.figures.cpuTime = nanoseconds(run, sample.figures.cpuTime);
			for (const auto &[counterName, value] : run.counters) {
				sample.counters.emplace(counterName, value.value);
			}
			repetitions[nameOf(run)].push_back(std::move(sample));
		}
		if (!wanted) {
			return;
		}
		const Figures seen = figuresOf(run);
		auto [it, first] = kept.try_emplace(nameOf(run));
		Kept &entry = it->second;
		if (median) {
			entry = {seen, true};
		} else if (first) {
			entry.figures = seen;
		} else if (!entry.fromMedian) {
			Figures &best = entry.figures;
			best.realTime = std::min(best.realTime, seen.realTime);
			best.cpuTime = std::min(best.cpuTime, seen.cpuTime);
			best.itemsPerSecond = std::max(best.itemsPerSecond, seen.itemsPerSecond);
		}
	}

	const Figures *find(const std::string &name) const
	{
		auto it = kept.find(name);
		return it == kept.end() ? nullptr : &it->second.figures;
	}

	static void printRatio(std::string_view label, double measured, double baseline)
	{
		if (baseline > 0) {
			std::printf("%.*s = %.2fx\n", static_cast<int>(label.size()), label.data(),
				    measured / baseline);
		}
	}

	const Representative representative;
	std::map<std::string, Kept> kept;
	// Every repetition, for `printSpreadRatio`.
	std::map<std::string, std::vector<Sample>> repetitions;
};

} // namespace qx::bench
