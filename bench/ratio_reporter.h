// Console output of a benchmark run plus a closing table of speed ratios to a reference
// measured in the same run (reference time / our time), each against its target.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// One comparison: our benchmark, the reference's, and the least ratio wanted (0: reported only).
// Names are the function names, with "/arg" when the benchmark has arguments.
struct ratio_pair_t {
    const char* ours;
    const char* reference;
    double target;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(const char* title, std::vector<ratio_pair_t> pairs)
        : title_(title), pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, keep the median aggregate; without, the single run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            times_[run.run_name.function_name +
                   (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
                run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%s:\n", title_);
        for (const auto& p : pairs_) {
            const auto a = times_.find(p.ours);
            const auto b = times_.find(p.reference);
            if (a == times_.end() || b == times_.end()) continue;
            const double ratio = b->second / a->second;
            if (p.target > 0) {
                std::printf("  %-22s %.2fx  (target >= %.1fx: %s)\n", p.ours, ratio, p.target,
                            ratio >= p.target ? "met" : "NOT met");
            } else {
                std::printf("  %-22s %.2fx  (reported, no target)\n", p.ours, ratio);
            }
        }
        std::fflush(stdout);
    }

private:
    const char* title_;
    std::vector<ratio_pair_t> pairs_;
    std::map<std::string, double> times_;
};

// Runs the registered benchmarks with the ratio table at the end; main's result.
inline int run_with_ratios(int argc, char** argv, const char* title,
                           std::vector<ratio_pair_t> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(title, std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
