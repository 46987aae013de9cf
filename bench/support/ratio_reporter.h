// A console reporter that keeps each benchmark's CPU time, so that a bench
// can print the ratio of two runs once all of them have finished.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench_support {

class TimeKeepingReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }

  protected:
    // Sets result to a's time over b's; false when either did not run or b
    // took no time.
    bool ratio_of(const std::string& a, const std::string& b, double& result) const
    {
        const auto x = times_.find(a);
        const auto y = times_.find(b);
        if (x == times_.end() || y == times_.end() || !(y->second > 0))
            return false;
        result = x->second / y->second;
        return true;
    }

  private:
    std::map<std::string, double> times_;
};

} // namespace bench_support
