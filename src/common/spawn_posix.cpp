#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/spawn.h"

extern char** environ;

namespace qel {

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
  for (const auto& [name, value] : env) items.push_back(name + "=" + value);
  return items;
}

// A given descriptor that sits on another stream's number (0 to 2) would be
// overwritten in the child by that stream's dup2 before its own; such a one
// is first copied above 2 here, the copy closed on exec and after the start.
class StdioSources {
 public:
  explicit StdioSources(const ChildStdio& stdio)
      : fds_{static_cast<int>(stdio.in), static_cast<int>(stdio.out), static_cast<int>(stdio.err)} {
    for (int target = 0; target < 3; ++target) {
      int& fd = fds_[static_cast<std::size_t>(target)];
      if (fd == target || fd > 2) continue;
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0 && error_ == 0) error_ = errno;
      copies_[static_cast<std::size_t>(target)] = fd;
    }
  }
  ~StdioSources() {
    for (const int fd : copies_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StdioSources(const StdioSources&) = delete;
  StdioSources& operator=(const StdioSources&) = delete;

  int fd(int target) const { return fds_[static_cast<std::size_t>(target)]; }
  // The errno of a failed copy; 0 when every source is usable.
  int error() const { return error_; }

 private:
  std::array<int, 3> fds_;
  int error_ = 0;
  std::array<int, 3> copies_{-1, -1, -1};
};

// The child's set-up, applied between fork and exec.
//
// Descriptors: only 0, 1 and 2 may reach the child (a stray listening socket
// or spool handle would outlive the parent in it). Marking every other
// descriptor close-on-exec in the parent instead would race with threads
// opening descriptors meanwhile and would change the parent's own
// descriptors for good; closefrom in the child has neither problem (glibc
// 2.34 and later, via close_range).
//
// Signals: the interrupt facility blocks SIGINT, SIGTERM and SIGHUP in our
// threads, and the listener may ignore some for its own interrupt handling;
// a blocked mask and an ignored signal both survive exec, so the child
// starts with default dispositions and an empty mask.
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

  std::expected<void, std::string> prepare(const StdioSources& stdio) {
    if (stdio.error() != 0) return std::unexpected(os_error("fcntl", stdio.error()));
    for (int target = 0; target < 3; ++target) {
      const int fd = stdio.fd(target);
      if (fd == target) continue;  // already in place: inherited as it is
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, fd, target); rc != 0) {
        return std::unexpected(os_error("posix_spawn_file_actions_adddup2", rc));
      }
    }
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

}  // namespace

ChildStdio own_stdio() {
  return ChildStdio{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
}

std::expected<StartedChild, std::string> start_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const ChildStdio& stdio, const EnvList& env,
                                                     const SpawnOptions& options) {
  // 1. What happens between fork and exec: streams, descriptors, signals.
  const StdioSources sources(stdio);
  SpawnSetup setup;
  if (auto ready = setup.prepare(sources); !ready) return std::unexpected(ready.error());

  // 2. The argument and environment arrays.
  auto argv = argv_for(program, args);
  auto envp = envp_for(env);
  const auto argv_ptrs = c_array(argv);
  const auto envp_ptrs = c_array(envp);

  // 3. The child itself: posix_spawn (not posix_spawnp) unless a search is
  // asked for, so the path is used as given, never looked up. glibc reports
  // a failed exec through the return value of both.
  const auto spawn = options.search_path ? ::posix_spawnp : ::posix_spawn;
  pid_t pid = -1;
  int rc;
  {
    // The child copies `environ`, and the search reads PATH, while another
    // thread may be setting a variable (setenv can move the array).
    std::unique_lock<std::mutex> env_lock;
    if (env.empty() || options.search_path) env_lock = lock_environment();
    rc = spawn(&pid, argv_ptrs[0], setup.actions(), setup.attr(), argv_ptrs.data(),
               env.empty() ? environ : envp_ptrs.data());
  }
  if (rc != 0) {
    return std::unexpected(os_error(options.search_path ? "posix_spawnp" : "posix_spawn", rc));
  }
  return StartedChild{pid};
}

std::expected<int, std::string> wait_child(StartedChild child) {
  const auto pid = static_cast<pid_t>(child.process);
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

}  // namespace qel
