// add_alarm end to end: lock, read and parse the file, append, write the
// temporary file, rename, flush. The file is emptied every kResetEvery adds
// (outside the timing) so it stays the size real alarm files have.
//
// A listener's start-up scan of an alarm file holding many overdue alarms:
// load, store every pulse in the spool, save the emptied file.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_home.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/spool.h"
#include "kest/alarms.h"

namespace {

namespace fs = std::filesystem;

constexpr int kResetEvery = 16;

void BM_AddAlarm(benchmark::State& state) {
  qel::bench::BenchHome home;
  const fs::path path = qel::alarm_path("bench");
  const std::int64_t epoch = qel::now_secs() + 3600;
  int added = 0;
  for (auto _ : state) {
    if (added % kResetEvery == 0) {
      state.PauseTiming();
      qel::save_alarms(path, {});
      state.ResumeTiming();
    }
    qel::add_alarm("bench", epoch + added, "benchmark alarm message");
    ++added;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddAlarm)->Unit(benchmark::kMicrosecond);

void BM_StartupScanOverdue(benchmark::State& state) {
  qel::bench::BenchHome home;
  const fs::path path = qel::alarm_path("bench");
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(qel::kestery_dir() / "bench");
    std::vector<qel::AlarmEntry> overdue;
    const std::int64_t due = qel::now_secs() - 60;
    for (std::size_t i = 0; i < count; ++i) {
      overdue.push_back({due, "overdue alarm " + std::to_string(i)});
    }
    qel::save_alarms(path, overdue);
    state.ResumeTiming();
    const auto watch = qel::AlarmWatch::start(path, "bench");
    benchmark::DoNotOptimize(watch.entries().size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StartupScanOverdue)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The alarm work of a tick in which nothing is due, as the loop does it: the
// watch's look at the file (unchanged), the next epoch for the wait, and the
// drain's check. Arg 0 is the number of entries in the file, arg 1 whether
// they repeat ("every 15m"): a repeating entry must cost an idle tick no
// more than a one-shot one.
void BM_IdleTickAlarms(benchmark::State& state) {
  qel::bench::BenchHome home;
  const fs::path path = qel::alarm_path("bench");
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool repeating = state.range(1) != 0;
  std::vector<qel::AlarmEntry> entries;
  const std::int64_t later = qel::now_secs() + 86400;
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({later + static_cast<std::int64_t>(i), "alarm " + std::to_string(i),
                       repeating ? std::optional<std::string>("every 15m") : std::nullopt});
  }
  qel::save_alarms(path, entries);
  auto watch = qel::AlarmWatch::start(path, "bench");
  if (watch.entries().size() != count) state.SkipWithError("the watch did not load every entry");
  for (auto _ : state) {
    watch.refresh();
    benchmark::DoNotOptimize(qel::next_alarm_epoch(watch.entries()));
    watch.drain();
  }
  state.SetLabel(repeating ? "repeating" : "one-shot");
}
BENCHMARK(BM_IdleTickAlarms)
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond);
