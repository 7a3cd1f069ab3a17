// The pulse text: what an alarm's firing stores in its agent's own spool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

// The parts of "TIMED PULSE (target=<t>; fired=<f>): <message>".
struct TimedPulse {
  std::string target;
  std::string fired;
  std::string message;
  friend bool operator==(const TimedPulse&, const TimedPulse&) = default;
};

// Only the text before the first ")" is searched for the header, so the
// message itself may contain ")" and ": ". Nothing when it is no pulse.
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

}  // namespace qel
