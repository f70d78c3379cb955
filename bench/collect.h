// The console reporter of the benchmarks that print a ratio: it also keeps each run's time per
// iteration in seconds, by the benchmark's whole name ("BM_X/10") and by its function's name
// ("BM_X"; the last run of that function), and its CPU time per iteration by whole name.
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
    std::map<std::string, double> cpu;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                const double t =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                time[r.benchmark_name()] = t;
                cpu[r.benchmark_name()] =
                    r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                by_function[r.run_name.function_name] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace bench_support
