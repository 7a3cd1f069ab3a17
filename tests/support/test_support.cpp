#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "common/env.h"
#include "common/os.h"
#include "common/text.h"

namespace qel::test {

ScopedEnv::ScopedEnv(const Vars& vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  auto old = env_read(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old->text) : std::nullopt);
  if (value) {
    env_set(name, *value);
  } else {
    env_unset(name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      env_set(it->first, *it->second);
    } else {
      env_unset(it->first);
    }
  }
}

namespace {
// tzset reads TZ, so it runs under the environment's lock.
void reread_zone() {
  auto lock = lock_environment();
  ::tzset();
}
}  // namespace

ScopedTz::ScopedTz(const std::string& tz) {
  env_.emplace(ScopedEnv::Vars{{"TZ", tz}});
  reread_zone();
}

ScopedTz::~ScopedTz() {
  env_.reset();
  reread_zone();
}

std::optional<std::string> windows_test_zone() {
  if (!on_windows()) return std::nullopt;
  auto zone = env_text("QEL_TEST_ZONE");
  if (zone && zone->empty()) return std::nullopt;
  return zone;
}

InZone::InZone(const TestZone& zone) {
  if (!on_windows()) {
    tz_.emplace(zone.tz);
    active_ = true;
    return;
  }
  const auto in_force = windows_test_zone();
  active_ = in_force && *zone.name != '\0' && *in_force == zone.name;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = fs::temp_directory_path();
  for (;;) {
    auto p = base / ("qel-unit-" + std::to_string(current_pid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
    // Only a name already taken is worth another try.
    if (ec) throw fs::filesystem_error("cannot create a temporary folder", p, ec);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempHome::TempHome() {
  fs::create_directories(home());
  env_.set("QEL_HOME", (dir_.path() / "qel").string());
  env_.set("HOME", dir_.path().string());
  env_.set("USERPROFILE", dir_.path().string());
  env_.set("LOCALAPPDATA", std::nullopt);
  env_.set("QEL_TRACE", std::nullopt);
  env_.set("KEST_HANDOFF_CHILD", std::nullopt);
  env_.set("KEST_UNDER_WRAPPER", std::nullopt);
  env_.set("KEST_SESSION_ID", std::nullopt);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<Incoming> recv_within(Listener& listener, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto incoming = listener.recv(deadline)) return incoming;
  }
  return std::nullopt;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  // Block by block: outputs of many MiB are read often, and a character at a
  // time costs seconds under the sanitizers.
  std::ostringstream all;
  all << in.rdbuf();
  return std::move(all).str();
}

void spit(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

fs::path self_exe() {
  return current_exe().value_or(fs::path());
}

fs::path kest_exe() {
  return fs::path(QEL_TEST_KEST_EXE);
}

std::vector<std::string> helper_argv(const std::string& name,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{self_exe().string(), "--qel-helper", name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

namespace {
std::map<std::string, HelperFn>& helpers() {
  static std::map<std::string, HelperFn> m;
  return m;
}
}  // namespace

bool register_helper(const char* name, HelperFn fn) {
  helpers()[name] = fn;
  return true;
}

std::unique_ptr<Child> kest_poll(const std::string& name, const std::vector<std::string>& extra,
                                 const ChildOptions& options) {
  std::vector<std::string> argv{kest_exe().string(), "poll", name};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Child>(argv, options);
}

EnvList child_env(const ChildOptions& options) {
  auto env = env_list();
  for (const auto& [name, value] : options.env) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
    if (value) env.emplace_back(name, *value);
  }
  return env;
}

std::optional<ProcessInfo> wait_for_listing(std::uint32_t pid,
                                            const std::function<bool(const ProcessInfo&)>& ready,
                                            std::chrono::milliseconds limit) {
  std::optional<ProcessInfo> seen;
  wait_until(
      [&] {
        const auto table = read_process_table();
        const auto it = table ? table->find(pid) : ProcessTable::const_iterator{};
        if (!table || it == table->end() || !ready(it->second)) return false;
        seen = it->second;
        return true;
      },
      limit);
  return seen;
}

std::string Child::out() const {
  return slurp(io_.path() / "out");
}
std::uintmax_t Child::out_bytes() const {
  std::error_code ec;
  const auto n = fs::file_size(io_.path() / "out", ec);
  return ec ? 0 : n;
}
std::string Child::err() const {
  if (!start_error_.empty()) return start_error_;
  return slurp(io_.path() / "err");
}

bool Child::wait_err(const std::string& needle, std::chrono::milliseconds limit) const {
  return wait_until([&] { return err().find(needle) != std::string::npos; }, limit);
}

bool Child::wait_out(const std::string& needle, std::chrono::milliseconds limit) const {
  return wait_until([&] { return out().find(needle) != std::string::npos; }, limit);
}

namespace {

// Appends "Suite.Test: reason" for every GTEST_SKIP() to a file, one line
// each. ctest marks such a test skipped but keeps the reason in its log
// only; the build prints the file after the run (see CTestCustom.cmake).
// The file is read once at start: tests change the environment.
class SkipRecorder : public testing::EmptyTestEventListener {
 public:
  explicit SkipRecorder(fs::path file) : file_(std::move(file)) {}
  // Called under the framework's lock: the test's name is not asked for
  // here (that takes the same lock) but when the test ends.
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    reason_ = result.message();
    for (char& c : reason_) {
      if (c == '\n' || c == '\r') c = ' ';
    }
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    if (!test.result()->Skipped()) return;
    const std::string line =
        std::string(test.test_suite_name()) + "." + test.name() + ": " + reason_ + "\n";
    reason_.clear();
    // One write per line in append mode: parallel test processes do not
    // interleave within a line.
    std::ofstream(file_, std::ios::app | std::ios::binary) << line;
  }

 private:
  fs::path file_;
  std::string reason_;
};

}  // namespace

void record_skips() {
  const auto file = env_text("QEL_SKIP_LOG");
  if (!file || file->empty()) return;
  testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder(path_from_utf8(*file)));
}

}  // namespace qel::test

// The test program's entry: a relaunched binary runs its helper and exits
// with the helper's code; otherwise the tests run.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--qel-helper") {
    auto& table = qel::test::helpers();
    auto it = table.find(argv[2]);
    if (it == table.end()) return 125;
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
  }
  // Installed in a plug-in folder in place of the agent program, this binary
  // plays the helper named by QEL_FAKE_KEST with the arguments it was given.
  if (auto fake = qel::env_text("QEL_FAKE_KEST"); fake && !fake->empty()) {
    auto& table = qel::test::helpers();
    auto it = table.find(*fake);
    if (it == table.end()) return 125;
    std::vector<std::string> args(argv, argv + argc);
    return it->second(args);
  }
  testing::InitGoogleTest(&argc, argv);
  qel::test::record_skips();
  return RUN_ALL_TESTS();
}
