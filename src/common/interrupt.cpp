#include "common/interrupt.h"

#include <mutex>
#include <utility>

namespace qel {

std::expected<void, std::string> register_interrupt_flag(InterruptFlag flag) {
  static std::mutex registration_mutex;
  static bool registered = false;
  if (!flag) return std::unexpected(std::string("interrupt flag is null"));
  std::lock_guard lock(registration_mutex);
  if (registered) return std::unexpected(std::string("interrupt handler already registered"));
  // Any attempt is the process's one registration: the handler may already
  // point at this flag even when a later step fails.
  registered = true;
  return install_interrupt_flag(std::move(flag));
}

}  // namespace qel
