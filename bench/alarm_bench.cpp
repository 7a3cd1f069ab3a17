// add_alarm end to end: lock, read and parse the file, append, write the
// temporary file, rename, flush. The file is emptied every kResetEvery adds
// (outside the timing) so it stays the size real alarm files have.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/env.h"
#include "common/kestery.h"
#include "common/os.h"
#include "kest/new_alarm.h"

namespace {

namespace fs = std::filesystem;

constexpr int kResetEvery = 16;

// Points QEL_HOME at a fresh temporary folder for one benchmark, whatever
// main() the benchmark program was linked with.
class BenchHome {
 public:
  BenchHome()
      : dir_(fs::temp_directory_path() / ("qel-alarm-bench-" + std::to_string(qel::current_pid()))),
        saved_(qel::env_text("QEL_HOME")) {
    fs::create_directories(dir_);
    qel::env_set("QEL_HOME", dir_.string());
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  ~BenchHome() {
    if (saved_) {
      qel::env_set("QEL_HOME", *saved_);
    } else {
      qel::env_unset("QEL_HOME");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  std::optional<std::string> saved_;
};

void BM_AddAlarm(benchmark::State& state) {
  BenchHome home;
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
