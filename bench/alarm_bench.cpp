// add_alarm end to end: lock, read and parse the file, append, write the
// temporary file, rename, flush. The file is emptied every kResetEvery adds
// (outside the timing) so it stays the size real alarm files have.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_home.h"
#include "common/kestery.h"
#include "common/os.h"
#include "kest/new_alarm.h"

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

}  // namespace
