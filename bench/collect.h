// The console reporter of the benchmarks that print a ratio: it also keeps each run's time per
// iteration, in the run's own time unit, by the benchmark's whole name ("BM_X/10") and by its
// function's name ("BM_X"; the last run of that function).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench_support {

class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> time;
    std::map<std::string, double> by_function;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                const double t =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                time[r.benchmark_name()] = t;
                by_function[r.run_name.function_name] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace bench_support
