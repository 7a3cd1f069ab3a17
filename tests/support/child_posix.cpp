/*
 * Starts a child with posix_spawn, its standard streams redirected to files, and then follows it
 * by pid. A failed spawn leaves pid_ at -1, which the other methods check before they touch a
 * process. wait() stores code_ once it has reaped the child; from then on the system may reuse the
 * pid, so no signal is sent to it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/env.h"
#include "common/os.h"
#include "support/test_support.h"

namespace qel::test {

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  const auto env = child_env(options);
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into env_lines, and those below into args_copy, so neither vector may
  // change or go away before posix_spawn returns.
  for (auto& s : env_lines) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& s : args_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string in = options.stdin_file ? options.stdin_file->string() : "/dev/null";
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  const std::string out =
      options.stdout_path ? options.stdout_path->string() : (io_.path() / "out").string();
  const std::string err = (io_.path() / "err").string();
  // O_CREAT is added in both modes, because a read-only open of a file that does not exist yet
  // would make the spawn fail.
  const int out_mode = options.stdout_refuses_writes ? O_RDONLY : O_WRONLY | O_TRUNC;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), out_mode | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the closes come after the opens, which would
  // otherwise fill the descriptors again.
  for (const int fd : options.closed_streams) posix_spawn_file_actions_addclose(&fa, fd);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
  // The child starts with default signal dispositions and an empty mask, so a
  // test can interrupt it whatever the runner blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() {
  // A reaped child is left alone; one still running or paused is killed and then waited for, so no
  // zombie remains.
  if (pid_ > 0 && !code_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (code_) return code_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    // Checked after waitpid, so even a zero limit notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !code_) ::kill(static_cast<pid_t>(pid_), sig);
}

void Child::kill() {
  signal(SIGKILL);
}

bool Child::pause() {
  if (pid_ <= 0 || code_) return false;
  return ::kill(static_cast<pid_t>(pid_), SIGSTOP) == 0;
}

bool Child::resume() {
  if (pid_ <= 0 || code_) return false;
  return ::kill(static_cast<pid_t>(pid_), SIGCONT) == 0;
}

}  // namespace qel::test
