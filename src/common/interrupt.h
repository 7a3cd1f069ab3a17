// Console interrupt notification: every console control event (Ctrl-C,
// Ctrl-Break, close, log-off, shut-down; SIGINT, SIGTERM and SIGHUP on POSIX)
// is reported as handled and only raises a shared flag. One registration per
// process; the facility's own thread calls back.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace qel {

using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

// Registers `flag`; a second registration in the same process is refused.
// Call it early, before the caller starts threads of its own: on POSIX the
// signals are blocked in the calling thread and inherited by threads created
// later. The facility's thread is detached and never joined.
std::expected<void, std::string> register_interrupt_flag(InterruptFlag flag);

// The system half of the registration, one per platform
// (interrupt_posix.cpp, interrupt_win32.cpp): called at most once per
// process, with a flag that is not null.
std::expected<void, std::string> install_interrupt_flag(InterruptFlag flag);

}  // namespace qel
