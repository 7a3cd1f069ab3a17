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
