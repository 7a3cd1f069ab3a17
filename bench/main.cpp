// The benchmark program's entry: runs the benchmarks of every bench/*.cpp in
// a temporary home, then ends with one table on standard output that sets
// each product operation beside its raw baseline: operation, ratio, target,
// met or not. The timing rows above it are Google Benchmark's own; colour
// only when standard output is a terminal.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_home.h"

namespace {

// One row of the summary. The ratio is the product's rate as a share of the
// baseline's (baseline time / product time, by real time): higher is
// better, 1.00 is as fast as the baseline. A row without a target is a
// ceiling: two baselines, showing how close any implementation that must
// work as the product does (a connection opened afresh per operation) can
// come on the machine at hand.
struct RatioRow {
  const char* operation;
  const char* product;  // benchmark function names
  const char* baseline;
  double target;  // the least acceptable ratio; 0 = a ceiling, no target
};

// Targets: what the product does beyond the same SQLite or socket calls
// written out by hand (folder and table checks, the marker, the claim's
// transaction, the frame's checks) may halve the rate of an insert, whose
// own work is small beside it, and may take at most a fifth elsewhere.
constexpr RatioRow kRows[] = {
    {"insert_message vs raw open+insert+close", "BM_InsertMessage", "BM_InsertBaseline", 0.50},
    {"hand-out (1000 rows, marks per 512) vs raw, fresh connections", "BM_DrainAll",
     "BM_DrainFreshBaseline", 0.80},
    {"ceiling: raw hand-out, fresh vs kept connection", "BM_DrainFreshBaseline", "BM_DrainBaseline",
     0},
    {"send_message vs raw registry lookup + send", "BM_SendMessage", "BM_RawLookupSend", 0.80},
    {"ceiling: raw lookup + send vs bare send", "BM_RawLookupSend", "BM_RawLoopbackSend", 0},
    {"read_message (1 MiB) vs raw recv loop", "BM_ReadMessage", "BM_RawRecvFrame", 0.80},
};

// Keeps each benchmark's real time per iteration in seconds: the median
// when repetitions were asked for, else the single run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(bool colour) : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((single || median) && !r.error_occurred) {
        secs_[r.run_name.function_name] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nothing when either benchmark did not run (filtered out, or failed).
  std::optional<double> ratio(const std::string& product, const std::string& baseline) const {
    auto p = secs_.find(product), b = secs_.find(baseline);
    if (p == secs_.end() || b == secs_.end() || p->second <= 0) return std::nullopt;
    return b->second / p->second;
  }

 private:
  std::map<std::string, double> secs_;
};

void print_summary(const SummaryReporter& reporter) {
  std::printf(
      "\nSummary: ratio = product rate / baseline rate, by real time (higher is better; "
      "1.00x = as fast as the baseline)\n");
  std::printf("%-54s %8s %9s  %s\n", "operation", "ratio", "target", "met");
  for (const RatioRow& row : kRows) {
    const auto ratio = reporter.ratio(row.product, row.baseline);
    char ratio_text[32] = "-";
    if (ratio) std::snprintf(ratio_text, sizeof ratio_text, "%.2fx", *ratio);
    char target_text[32] = "none";
    if (row.target > 0) std::snprintf(target_text, sizeof target_text, ">= %.2fx", row.target);
    const char* met = !ratio                 ? "not run"
                      : row.target <= 0      ? "-"
                      : *ratio >= row.target ? "yes"
                                             : "NO";
    std::printf("%-54s %8s %9s  %s\n", row.operation, ratio_text, target_text, met);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    // Every benchmark that needs a home of its own makes one inside this
    // and restores it; this one is removed, and QEL_HOME restored, at the end.
    qel::bench::BenchHome home;
    SummaryReporter reporter(::isatty(STDOUT_FILENO) == 1);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
  }
  benchmark::Shutdown();
  return 0;
}
