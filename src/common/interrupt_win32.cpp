// Console control events (Ctrl-C, Ctrl-Break, close, log-off, shut-down) are
// delivered by Windows on a thread it creates for the purpose; the handler
// answers TRUE for every type, so none of them ends the process, and only
// raises the flag.
#include <windows.h>

#include "common/interrupt.h"
#include "common/winapi.h"

namespace qel {

namespace {

// Set once and never released: an event may arrive while the process exits.
InterruptFlag* kept_flag = nullptr;

BOOL WINAPI on_control_event(DWORD) {
  (*kept_flag)->store(true, std::memory_order_seq_cst);
  return TRUE;
}

}  // namespace

std::expected<void, std::string> install_interrupt_flag(InterruptFlag flag) {
  kept_flag = new InterruptFlag(std::move(flag));
  // A process started with CREATE_NEW_PROCESS_GROUP inherits "ignore Ctrl-C".
  // That is left as it is: the parent that started us in a group of our own
  // chose that Ctrl-C should not end us. The other events still arrive.
  if (!::SetConsoleCtrlHandler(on_control_event, TRUE)) {
    return std::unexpected(win::last_error_text());
  }
  return {};
}

}  // namespace qel
