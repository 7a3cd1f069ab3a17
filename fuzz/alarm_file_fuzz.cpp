// Feeds arbitrary bytes to the alarm file, as a hand edit, another program
// or a torn copy could leave it, then runs the three things the product does
// with such a file. None may crash, and no alarm may change or go missing:
//   - what load_alarms reads, save_alarms writes and load_alarms reads back
//     as the same entries in the same order;
//   - add_alarm keeps every alarm that was readable and puts its own last;
//   - the loop's save after a fire removes exactly the fired entries.
// The files live in a scratch home, best under /dev/shm, so the flushes every
// write makes cost little.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/fileio.h"
#include "common/kestery.h"
#include "kest/alarms.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kId = "fz";

// QEL_FUZZ_SCRATCH names a folder the caller removes afterwards (libFuzzer
// can end the process without running exit handlers); without it, a fresh
// folder is made and left behind.
const fs::path& scratch_home() {
  static const fs::path home = [] {
    if (auto given = qel::env_text("QEL_FUZZ_SCRATCH"); given && !given->empty()) {
      check(qel::env_set("QEL_HOME", *given));
      return fs::path(*given);
    }
    std::string pattern =
        (fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string());
    pattern += "/qel-alarm-fuzz-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr);
    check(qel::env_set("QEL_HOME", pattern));
    return fs::path(pattern);
  }();
  return home;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  scratch_home();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fs::path file = qel::alarm_path(kId);
  const fs::path copy = file.parent_path() / "copy.json";
  fs::create_directories(file.parent_path());

  check(qel::write_file(file, text).has_value());
  const auto loaded = qel::load_alarms(file).entries;

  qel::save_alarms(copy, loaded);
  check(qel::load_alarms(copy).entries == loaded);

  // The loop fires what is due and saves: the rest must be left, in order.
  // "Due" goes by value, as in the loop, so equal entries share one fate.
  qel::FireResult fire;
  for (const auto& e : loaded) (e.epoch % 2 == 0 ? fire.fired : fire.kept).push_back(e);
  fire.fired_count = fire.fired.size();
  check(qel::write_file(copy, text).has_value());
  const auto saved = qel::save_alarms_after_fire(copy, fire);
  check(saved.has_value() && saved->entries == fire.kept);
  check(qel::load_alarms(copy).entries == fire.kept);

  auto want = loaded;
  want.push_back({-7, "added"});
  qel::add_alarm(kId, -7, "added");
  check(qel::load_alarms(file).entries == want);
  return 0;
}
