// The main of a benchmark program that fails when one of its benchmarks cannot run: a skipped
// benchmark (SkipWithError) makes the program exit 1, so a figure that was never measured is
// never taken for one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>

class BenchFailingReporter : public benchmark::ConsoleReporter {
  public:
    BenchFailingReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) {
                failed_ = true;
            }
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }
    bool failed() const { return failed_; }

  private:
    bool failed_ = false;
};

inline int benchFailingMain(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    BenchFailingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed()) {
        std::fprintf(stderr, "a benchmark could not run\n");
        return 1;
    }
    return 0;
}

#define BENCH_FAILING_MAIN()                 \
    int main(int argc, char** argv) {        \
        return benchFailingMain(argc, argv); \
    }
