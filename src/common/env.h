// The process environment, read and written through one lock.
//
// Tests set variables while a poll thread resolves the home, and the C
// library's getenv/setenv are not safe against each other; every access in
// the product goes through these functions. Values are UTF-8 text; on Windows
// the wide-character environment is converted, so what a spawned child
// inherits is what these functions show.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

struct EnvValue {
  std::string text;    // the value; ill-formed parts replaced by U+FFFD
  bool valid_unicode;  // false when the stored value is not valid Unicode
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The variable's value, or nothing when it is not set.
std::optional<EnvValue> env_read(std::string_view name);

// The value when the variable is set and valid Unicode; nothing otherwise.
std::optional<std::string> env_text(std::string_view name);

// True when the variable is set (to anything, the empty text included).
bool env_present(std::string_view name);

// Set or remove a variable. False when the platform refuses.
bool env_set(std::string_view name, std::string_view value);
bool env_unset(std::string_view name);

// Every variable, in the order the process environment holds them: on POSIX
// the bytes as stored, on Windows converted to UTF-8.
EnvList env_list();

// The lock behind every function above, for code that must hand the raw
// environment to the system (a child spawned with the parent's environment
// reads it, and the PATH it is looked up in, outside these functions). Hold
// it only around that call.
std::unique_lock<std::mutex> lock_environment();

// Debug lines are written while QEL_TRACE is set to neither "" nor "0".
// Read afresh at every call.
bool trace_enabled();

// Colour codes are written unless NO_COLOR is set to something other than
// "" (the common convention for turning them off). Read afresh at every call.
bool colour_wanted();

}  // namespace qel
