#pragma once

// The console table of a benchmark program, plus each figure as a ratio to a baseline measured
// in the same run.
//
// The reporter keeps, per benchmark, its time per iteration (real and CPU), then prints
// "label = 1.23x" lines for the (measured, baseline) pairs its program asks for. A benchmark is known by its name
// without the repetition count, e.g. "BM_Post/real_time/threads:4" or "BM_PublisherPush/threads:2". Runs that reported
// an error are never kept. A ratio whose measured or baseline figure is missing (filtered out, or not reported by that
// benchmark) is not printed.
//
// `printRoundRatio` is for a benchmark that times both sides itself, in alternating rounds: it
// prints the ratios each repetition counted, their median and their spread, so that a ratio
// can be judged against the noise of its own run.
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

	// For a benchmark that times both sides in alternating rounds (alternating_rounds.h): prints
	// the mean over its repetitions of their `ratio` and of their `fastest_ratio`, each with the
	// lowest and highest, and the median of each side's `measured_ns` and `baseline_ns`; above 1
	// the measured side is slower. The mean, because a ratio of a few cycles can settle on one of
	// a few values per repetition (where the data lands), and many repetitions average them.
	void printRoundRatio(std::string_view label, const std::string &name) const
	{
		auto samples = repetitionsOf(name);
		if (!samples) {
			return;
		}
		const Spread ratio = spreadOf(*samples, "ratio");
		const Spread fastest = spreadOf(*samples, "fastest_ratio");
		const Spread measured = spreadOf(*samples, "measured_ns");
		const Spread baseline = spreadOf(*samples, "baseline_ns");
		if (ratio.count == 0) {
			return;
		}
		std::printf("%.*s = %.3fx median round (repetitions %.3f-%.3fx), %.3fx fastest round (%.3f-%.3fx); "
			    "ns %.2f over %.2f; %zu reps\n",
			    static_cast<int>(label.size()), label.data(), ratio.mean, ratio.min, ratio.max,
			    fastest.mean, fastest.min, fastest.max, measured.median, baseline.median, ratio.count);
	}

private:
	struct Figures {
		double realTime = 0;
		double cpuTime = 0;

		double time(Clock clock) const { return clock == Clock::Real ? realTime : cpuTime; }
	};

	// One repetition's counters.
	using Sample = std::map<std::string, double, std::less<>>;

	struct Spread {
		double min = 0;
		double mean = 0;
		double median = 0;
		double max = 0;
		std::size_t count = 0;
	};

	static Spread spreadOf(const std::vector<Sample> &samples, std::string_view counter)
	{
		std::vector<double> values;
		for (const Sample &sample : samples) {
			if (auto it = sample.find(counter); it != sample.end()) {
				values.push_back(it->second);
			}
		}
		if (values.empty()) {
			return {};
		}
		std::sort(values.begin(), values.end());
		const std::size_t n = values.size();
		const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
		double sum = 0;
		for (double value : values) {
			sum += value;
		}
		return {values.front(), sum / static_cast<double>(n), median, values.back(), n};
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

	static Figures figuresOf(const Run &run) { return {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()}; }

	void keep(const Run &run)
	{
		const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
		const bool repetition = run.run_type == Run::RT_Iteration;
		const bool wanted = repetition || (median && representative == Representative::MedianWhenPresent);
		if (run.error_occurred) {
			return;
		}
		if (repetition) {
			Sample sample;
			for (const auto &[counterName, value] : run.counters) {
				sample.emplace(counterName, value.value);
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
	// Every repetition, for `printRoundRatio`.
	std::map<std::string, std::vector<Sample>> repetitions;
};

} // namespace qx::bench
