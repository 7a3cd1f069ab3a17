#include "support/fixture.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "common/env.h"
#include "common/fatal.h"
#include "common/fileio.h"
#include "common/kestery.h"
#include "common/os.h"

namespace qel::test {

namespace fs = std::filesystem;

namespace {

std::string nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(ns < 0 ? 0 : ns);
}

void must_set(const char* name, const std::string& value) {
  if (!env_set(name, value)) fatal("Failed to set environment variable", name);
}

}  // namespace

void setup_test_home() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    // An empty path here would put the test home in the current folder.
    if (ec || tmp.empty()) {
      fatal("Failed to find the system temporary folder",
            ec ? error_text(ec) : std::string("the system gave an empty path"));
    }
    const fs::path h =
        tmp / ("qel-18.7.1-test-" + std::to_string(current_pid()) + "-" + nanos_since_epoch());
    fs::create_directories(h, ec);
    const fs::path q = h / "qel";
    fs::create_directories(q, ec);
    must_set("HOME", path_utf8_lossy(h));
    must_set("USERPROFILE", path_utf8_lossy(h));
    must_set("QEL_HOME", path_utf8_lossy(q));
    must_set("QEL_TRAMPOLINE_GUARD", "1");
  });
}

std::string unique_agent_name(std::string_view label) {
  return std::string(label) + "-" + std::to_string(current_pid()) + "-" + nanos_since_epoch();
}

void cleanup_agent(std::string_view id) {
  try {
    std::error_code ec;
    fs::path alarm = alarm_path(id);
    fs::remove(alarm, ec);
    // The lock file that writers of the alarm file take beside it.
    fs::remove(alarm += ".lock", ec);
    fs::remove_all(agent_dir(id), ec);
  } catch (const FatalError&) {
    // Clean-up never fails: an id or home that cannot be resolved has
    // nothing of ours to remove.
  }
}

}  // namespace qel::test
