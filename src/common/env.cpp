/*
 * Builds the platform-neutral queries on env_read, which takes the lock from lock_environment
 * itself; a thread already holding that lock must not call them, because the mutex is not
 * recursive.
 */
#include "common/env.h"

namespace qel {

std::unique_lock<std::mutex> lock_environment() {
  static std::mutex env_mutex;
  return std::unique_lock(env_mutex);
}

std::optional<std::string> env_text(std::string_view name) {
  auto v = env_read(name);
  if (!v || !v->valid_unicode) return std::nullopt;
  return std::move(v->text);
}

bool env_present(std::string_view name) {
  return env_read(name).has_value();
}

bool trace_enabled() {
  auto v = env_read("QEL_TRACE");
  return v && !v->text.empty() && v->text != "0";
}

bool colour_wanted() {
  auto v = env_read("NO_COLOR");
  return !v || v->text.empty();
}

}  // namespace qel
