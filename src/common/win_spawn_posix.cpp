#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "common/win_spawn.h"

namespace qel {

const std::string_view KEST_EXE_NAME = "kest";

namespace {

std::string os_error(std::string_view what, int err) {
  return std::string(what) + " failed: " + std::generic_category().message(err);
}

// The null-ended pointer array that posix_spawn reads; valid while `items`
// lives unchanged.
std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> argv_for(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> items{program.native()};
  items.insert(items.end(), args.begin(), args.end());
  return items;
}

std::vector<std::string> envp_for(const EnvList& env) {
  std::vector<std::string> items;
  for (const auto& [name, value] : env.empty() ? env_list() : env)
    items.push_back(name + "=" + value);
  return items;
}

// The child's set-up, applied between fork and exec.
//
// Descriptors: only 0, 1 and 2 may reach the child (a stray listening socket
// or spool handle would outlive the parent in it). Marking every other
// descriptor close-on-exec in the parent instead would race with threads
// opening descriptors meanwhile and would change the parent's own
// descriptors for good; closefrom in the child has neither problem (glibc
// 2.34 and later, via close_range).
//
// Signals: the listener may block or ignore SIGINT and SIGTERM for its own
// interrupt handling; both would survive exec, so the child starts with
// default dispositions and an empty mask.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  std::expected<void, std::string> prepare() {
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) {
      return std::unexpected(os_error("posix_spawn_file_actions_addclosefrom_np", rc));
    }
    // Every signal starts at its default in the child, except one ignored
    // by whoever started us (nohup's SIGHUP, a background job's SIGINT),
    // which the child keeps ignoring as we do. SIGPIPE we ignore ourselves.
    sigset_t none, reset;
    sigemptyset(&none);
    sigfillset(&reset);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        sigdelset(&reset, sig);
      }
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &reset);
    if (int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc != 0) {
      return std::unexpected(os_error("posix_spawnattr_setflags", rc));
    }
    return {};
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::expected<int, std::string> wait_for(pid_t pid) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("waitpid", errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  }
}

}  // namespace

std::expected<int, std::string> spawn_and_wait(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const EnvList& env) {
  if (auto clean = refuse_nul(program, args, env); !clean) return std::unexpected(clean.error());
  auto argv = argv_for(program, args);
  auto envp = envp_for(env);
  SpawnSetup setup;
  if (auto ready = setup.prepare(); !ready) return std::unexpected(ready.error());

  // posix_spawn (not posix_spawnp): the path is used as given, never looked
  // up, and glibc reports a failed exec through the return value.
  const auto argv_ptrs = c_array(argv);
  const auto envp_ptrs = c_array(envp);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_ptrs[0], setup.actions(), setup.attr(), argv_ptrs.data(),
                               envp_ptrs.data());
  if (rc != 0) return std::unexpected(os_error("posix_spawn", rc));
  return wait_for(pid);
}

}  // namespace qel
