// SIGINT, SIGTERM and SIGHUP play the part of console control events.
//
// A signal that was already ignored when registration came (SIGINT and SIGHUP
// under nohup, or in a background job of a shell without job control) is left
// ignored and not watched, as command-line programs do: whoever started us
// asked not to be ended by it.
//
// Registration blocks the three signals in the calling thread, so every
// thread it creates afterwards inherits the block, and starts one detached
// thread that takes them with sigwait; it is never joined and lives until
// the process ends. The poll loop registers early, before it starts threads
// of its own. Threads that existed before the registration still have the
// signals unblocked; a handler that only stores to the lock-free flag covers
// them, so no thread takes the default action (ending the process).

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "common/interrupt.h"

namespace qel {

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set once before the handler is installed and never released: a signal may
// arrive while the process is exiting.
InterruptFlag* kept_flag = nullptr;
std::atomic<bool>* handler_flag = nullptr;

bool ignored_now(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The signals to watch: those of kSignals not ignored on arrival.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSignals) {
    if (!ignored_now(sig)) sigaddset(&set, sig);
  }
  return set;
}

extern "C" void raise_flag(int) {
  handler_flag->store(true, std::memory_order_seq_cst);
}

// Entry of the facility's thread. A failed wait ends the thread (and only
// it) with the fatal message; later signals then go unnoticed.
void wait_for_signals(InterruptFlag flag, sigset_t set) {
  try {
    for (;;) {
      int sig = 0;
      const int rc = ::sigwait(&set, &sig);
      if (rc != 0) fatal("Critical system error while waiting for Ctrl-C", std::strerror(rc));
      flag->store(true, std::memory_order_seq_cst);
    }
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
  }
}

std::expected<void, std::string> install_handler(const InterruptFlag& flag, const sigset_t& set) {
  kept_flag = new InterruptFlag(flag);
  handler_flag = kept_flag->get();
  struct sigaction action {};
  action.sa_handler = raise_flag;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int sig : kSignals) {
    if (sigismember(&set, sig) != 1) continue;
    if (::sigaction(sig, &action, nullptr) != 0) return std::unexpected(std::strerror(errno));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> install_interrupt_flag(InterruptFlag flag) {
  const sigset_t set = watched_signals();
  if (auto r = install_handler(flag, set); !r) return r;
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(wait_for_signals, std::move(flag), set).detach();
  } catch (const std::system_error&) {
    // Without the thread the handler takes this thread's signals again.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  return {};
}

}  // namespace qel
