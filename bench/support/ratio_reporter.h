// A console reporter that keeps each benchmark's time (the median of its
// repetitions when it has several), so that a bench can print the ratio of
// two runs once all of them have finished.
//
// The time kept is the calling thread's CPU time, which a busy machine
// disturbs less, except for benchmarks registered with UseRealTime() and for
// every benchmark of a reporter made with Clock::wall: work done in other
// threads (a GPU driver's, an audio mixer's, a thread pool's) or waiting on
// the disk counts only on the wall clock.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

// The runs of one report a console shows: the aggregates alone where the
// benchmark has some, every failed repetition, and single runs.
inline std::vector<benchmark::BenchmarkReporter::Run>
console_runs(const std::vector<benchmark::BenchmarkReporter::Run>& runs)
{
    using Run = benchmark::BenchmarkReporter::Run;
    std::vector<Run> shown;
    for (const Run& run : runs)
        if (run.run_type == Run::RT_Aggregate || run.error_occurred || run.repetitions <= 1)
            shown.push_back(run);
    return shown;
}

class TimeKeepingReporter : public benchmark::ConsoleReporter
{
  public:
    enum class Clock
    {
        cpu, // the calling thread's CPU time (wall time with UseRealTime())
        wall // wall time for every benchmark
    };

    explicit TimeKeepingReporter(Clock clock = Clock::cpu) : clock_(clock) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Each repetition reaches the reporter, so that one that failed is
        // seen even when the others ran (the library leaves failed
        // repetitions out of the aggregates, which then stand for a side
        // that did not do its work).
        const std::vector<Run> shown = console_runs(runs);
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
        // With repetitions, the median of a benchmark's runs, reported
        // after them, stands for it.
        for (const Run& run : runs) {
            // A side that failed (SkipWithError) in any of its repetitions
            // keeps no time: its ratio would be meaningless.
            if (run.error_occurred) {
                failures_.emplace(run.run_name.str(), run.error_message);
                times_.erase(run.run_name.str());
                continue;
            }
            if (failures_.count(run.run_name.str()) != 0)
                continue;
            const double time = kept_time(run);
            if (run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                times_[run.run_name.str()] = time;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "stddev")
                spreads_[run.run_name.str()] = time;
        }
    }

    // True when a benchmark failed or a ratio could not be taken for a side
    // that took no time; the bench then exits with 1.
    bool any_failure() const { return !failures_.empty() || no_time_; }
    int exit_status() const { return any_failure() ? 1 : 0; }

    // The kept time of a benchmark (in its time unit); false when it did not
    // run or failed.
    bool time_of(const std::string& name, double& result) const
    {
        if (failures_.count(name) != 0)
            return false;
        const auto found = times_.find(name);
        if (found == times_.end())
            return false;
        result = found->second;
        return true;
    }

  protected:
    // Whether the benchmark failed, and why.
    bool failed(const std::string& name, std::string* message = nullptr) const
    {
        const auto found = failures_.find(name);
        if (found == failures_.end())
            return false;
        if (message != nullptr)
            *message = found->second;
        return true;
    }

    // Sets result to a's time over b's; false when either did not run,
    // failed, or took no time.
    bool ratio_of(const std::string& a, const std::string& b, double& result) const
    {
        if (failed(a) || failed(b))
            return false;
        const auto x = times_.find(a);
        const auto y = times_.find(b);
        if (x == times_.end() || y == times_.end() || !(x->second > 0) || !(y->second > 0))
            return false;
        result = x->second / y->second;
        return true;
    }

    // Prints "ratio <label>: <a / b>" when both ran ("(wall time)" follows
    // when the reporter keeps wall times), and "ratio <label>: FAILED, ..."
    // naming the side that failed and its message when one did.
    void print_ratio(const char* label, const std::string& a, const std::string& b) const
    {
        if (print_failure(label, a, b))
            return;
        double r = 0;
        if (ratio_of(a, b, r))
            std::printf("ratio %s: %.2f%s\n", label, r, clock_ == Clock::wall ? " (wall time)" : "");
    }

    // print_ratio, and when both ran with repetitions and their medians lie
    // closer than the sum of their standard deviations, a second line
    // saying that the difference is below the noise of the runs.
    void print_ratio_with_noise(const char* label, const std::string& a, const std::string& b) const
    {
        print_ratio(label, a, b);
        if (failed(a) || failed(b))
            return;
        const auto x = times_.find(a), y = times_.find(b);
        const auto sx = spreads_.find(a), sy = spreads_.find(b);
        if (x == times_.end() || y == times_.end() || sx == spreads_.end() || sy == spreads_.end())
            return;
        const double difference = x->second > y->second ? x->second - y->second : y->second - x->second;
        const double noise = sx->second + sy->second;
        if (difference < noise && y->second > 0)
            std::printf("ratio %s: the difference (%.1f%%) is below the noise of the runs (standard deviations "
                        "%.1f%% and %.1f%% of the second's median)\n",
                        label, 100.0 * difference / y->second, 100.0 * sx->second / y->second,
                        100.0 * sy->second / y->second);
    }

    // When a or b failed, prints "ratio <label>: FAILED, <name>: <message>"
    // for each that did (no ratio) and answers true; a side that ran but
    // took no time (it did none of its work) fails so too.
    bool print_failure(const char* label, const std::string& a, const std::string& b) const
    {
        bool any = false;
        for (const std::string* name : {&a, &b}) {
            std::string message;
            if (failed(*name, &message)) {
                std::printf("ratio %s: FAILED, %s: %s\n", label, name->c_str(),
                            message.empty() ? "failed" : message.c_str());
                any = true;
                continue;
            }
            const auto found = times_.find(*name);
            if (found != times_.end() && !(found->second > 0)) {
                std::printf("ratio %s: FAILED, %s: took no time\n", label, name->c_str());
                no_time_ = true;
                any = true;
            }
        }
        return any;
    }

  private:
    double kept_time(const Run& run) const
    {
        if (clock_ == Clock::wall || run.run_name.time_type == "real_time")
            return run.GetAdjustedRealTime();
        return run.GetAdjustedCPUTime();
    }

    Clock clock_;
    std::map<std::string, double> times_;
    std::map<std::string, double> spreads_;       // standard deviation of the repetitions
    std::map<std::string, std::string> failures_; // failed benchmarks and their first messages
    mutable bool no_time_ = false;                // a ratio's side took no time
};

// The command line of a bench that compares two sides: unless it says
// otherwise (later flags win), each benchmark runs five times, with the
// repetitions of all benchmarks interleaved so that a change in the
// machine's speed touches both sides of a ratio alike. The reporter prints
// only the aggregates (and failed repetitions); with
// --benchmark_report_aggregates_only the library would hide a repetition
// that failed from it. A bench may add defaults of its own (extra_defaults,
// read after the common ones), such as more and shorter repetitions where
// the machine's speed changes faster than five would follow.
class ComparisonArguments
{
  public:
    ComparisonArguments(int argc, char** argv, std::initializer_list<const char*> extra_defaults = {})
    {
        args_.push_back(argv[0]);
        for (const char* flag : {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"})
            args_.push_back(const_cast<char*>(flag));
        for (const char* flag : extra_defaults)
            args_.push_back(const_cast<char*>(flag));
        for (int i = 1; i < argc; ++i)
            args_.push_back(argv[i]);
        count_ = static_cast<int>(args_.size());
        args_.push_back(nullptr);
    }
    int* argc() { return &count_; }
    char** argv() { return args_.data(); }

  private:
    std::vector<char*> args_;
    int count_ = 0;
};

// Reads the command line into the benchmark library with the defaults of
// ComparisonArguments; false (after saying which) when a flag is unknown.
inline bool initialize_comparison(int argc, char** argv, std::initializer_list<const char*> extra_defaults = {})
{
    ComparisonArguments arguments(argc, argv, extra_defaults);
    benchmark::Initialize(arguments.argc(), arguments.argv());
    return !benchmark::ReportUnrecognizedArguments(*arguments.argc(), arguments.argv());
}

// Runs the registered benchmarks through the reporter, then shuts the
// library down; answers the bench's exit status (1 when a benchmark failed
// or a ratio's side took no time).
inline int run_and_shut_down(TimeKeepingReporter& reporter)
{
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.exit_status();
}

} // namespace bench_support
