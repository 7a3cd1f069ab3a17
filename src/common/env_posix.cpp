#include <cstdlib>

#include "common/env.h"
#include "common/text.h"

extern char** environ;

namespace qel {

std::optional<EnvValue> env_read(std::string_view name) {
  const std::string key(name);
  const auto lock = lock_environment();
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view raw(v);
  if (is_valid_utf8(raw)) return EnvValue{std::string(raw), true};
  return EnvValue{utf8_lossy(raw), false};
}

bool env_set(std::string_view name, std::string_view value) {
  const std::string key(name), val(value);
  if (key.empty() || key.find('=') != std::string::npos) return false;
  const auto lock = lock_environment();
  return ::setenv(key.c_str(), val.c_str(), 1) == 0;
}

bool env_unset(std::string_view name) {
  const std::string key(name);
  const auto lock = lock_environment();
  return ::unsetenv(key.c_str()) == 0;
}

EnvList env_list() {
  EnvList out;
  const auto lock = lock_environment();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Bytes as stored: the list is what a spawned child is given, and a value
    // that is not UTF-8 (a path in another encoding) must reach it unchanged.
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

}  // namespace qel
