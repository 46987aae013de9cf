// The benches' reporter: a side that failed in any of its repetitions, or
// that took no time, gets no ratio but a FAILED line naming it, and the
// bench's exit status says so. The benchmarks here run a fixed single
// iteration each repetition, so what they report never depends on the
// machine's speed; no time is checked.
#include "bench/support/ratio_reporter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

int flaky_calls = 0;

// Fails every second repetition, as a side whose check depends on the
// repetition would: the others run.
void BM_Flaky(benchmark::State& state)
{
    const bool fail = (flaky_calls++ % 2) == 1;
    for (auto _ : state) {
        if (fail) {
            state.SkipWithError("the copies differ");
            break;
        }
        benchmark::DoNotOptimize(flaky_calls);
    }
}

void BM_Broken(benchmark::State& state)
{
    for (auto _ : state) {
        state.SkipWithError("the counts differ");
        break;
    }
}

void BM_Steady(benchmark::State& state)
{
    int work = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(work += i);
    }
}

class PairReporter : public bench_support::TimeKeepingReporter
{
  public:
    PairReporter(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b))
    {
        SetOutputStream(&console_);
        SetErrorStream(&console_);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("pair", a_, b_);
    }

  private:
    std::string a_, b_;
    std::ostringstream console_;
};

class RatioReporterTest : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        benchmark::RegisterBenchmark("BM_Flaky", BM_Flaky)->Iterations(1);
        benchmark::RegisterBenchmark("BM_Broken", BM_Broken)->Iterations(1);
        benchmark::RegisterBenchmark("BM_Steady", BM_Steady)->Iterations(1);
        benchmark::RegisterBenchmark("BM_Other", BM_Steady)->Iterations(1);
        // The benches' own command line: five interleaved repetitions.
        char name[] = "ratio_reporter_tests";
        char* argv[] = {name, nullptr};
        ASSERT_TRUE(bench_support::initialize_comparison(1, argv));
    }
};

TEST_F(RatioReporterTest, ASideThatFailedInAnyRepetitionHasNoRatioAndFailsTheBench)
{
    struct Case
    {
        const char* what;
        const char* filter;
        const char* a;
        const char* b;
        const char* expected; // the line printed
        int status;
    } const cases[] = {
        {"failing in some repetitions", "BM_Flaky|BM_Steady", "BM_Flaky/iterations:1",
         "BM_Steady/iterations:1", "ratio pair: FAILED, BM_Flaky/iterations:1: the copies differ\n", 1},
        {"failing in every repetition", "BM_Steady|BM_Broken", "BM_Steady/iterations:1",
         "BM_Broken/iterations:1", "ratio pair: FAILED, BM_Broken/iterations:1: the counts differ\n", 1},
        {"both doing their work", "BM_Steady|BM_Other", "BM_Steady/iterations:1", "BM_Other/iterations:1",
         "ratio pair: ", 0},
    };
    for (const Case& c : cases) {
        flaky_calls = 0;
        PairReporter reporter(c.a, c.b);
        testing::internal::CaptureStdout();
        benchmark::RunSpecifiedBenchmarks(&reporter, c.filter);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.rfind(c.expected, 0), 0u) << c.what << ": " << printed;
        if (c.status != 0) {
            EXPECT_EQ(printed, c.expected) << c.what;
        }
        EXPECT_EQ(reporter.exit_status(), c.status) << c.what;
        EXPECT_EQ(reporter.any_failure(), c.status != 0) << c.what;
    }
}

// A side whose runs took no time did none of its work: a ratio of 0.00 (or
// one over nothing) would hide it.
TEST(RatioReporterTimeTest, ASideThatTookNoTimeFailsTheBench)
{
    using Run = benchmark::BenchmarkReporter::Run;
    const auto run = [](const char* name, double seconds) {
        Run r;
        r.run_name.function_name = name;
        r.run_type = Run::RT_Iteration;
        r.iterations = 1;
        r.repetitions = 1;
        r.real_accumulated_time = seconds;
        r.cpu_accumulated_time = seconds;
        return r;
    };
    for (const bool first_side : {true, false}) {
        PairReporter reporter("BM_A", "BM_B");
        reporter.ReportRuns({run("BM_A", first_side ? 0.0 : 1.0), run("BM_B", first_side ? 1.0 : 0.0)});
        testing::internal::CaptureStdout();
        reporter.Finalize();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed,
                  std::string("ratio pair: FAILED, ") + (first_side ? "BM_A" : "BM_B") + ": took no time\n");
        EXPECT_EQ(reporter.exit_status(), 1);
    }
}

} // namespace
