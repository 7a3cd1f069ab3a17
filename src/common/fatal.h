// Fatal errors: a failed precondition the system does not recover from.
//
// A fatal error ends the current operation and the thread running it. Its text
// is a fixed message, ": ", and the description of the underlying cause
// ("Failed to create kestery directory: Permission denied"). It is thrown as a
// FatalError and caught only at thread entry points (kest's main, the
// regression tests' poll threads) and where it passes through on its way
// there: the spool write of an alarm firing, which must not end the poll loop,
// and the writing of events, which first puts the unwritten messages back
// into the spool.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qel {

class FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view message, std::string_view cause)
      : std::runtime_error(std::string(message) + ": " + std::string(cause)) {}
};

[[noreturn]] inline void fatal(std::string_view message, std::string_view cause) {
  throw FatalError(message, cause);
}

}  // namespace qel
