// The pulse text: what an alarm's firing stores in its agent's own spool,
// "TIMED PULSE (target=<t>; fired=<f>): <message>". Built and read only
// here; the listener shows a pulse its agent sent itself as an alarm event,
// and the firing recognises the pulses it stored before. Pure functions,
// callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

// Every pulse text begins with this; a body without it is no pulse.
inline constexpr std::string_view kPulsePrefix = "TIMED PULSE (";

// The parts of a pulse text.
struct TimedPulse {
  std::string target;
  std::string fired;
  std::string message;
  friend bool operator==(const TimedPulse&, const TimedPulse&) = default;
};

std::string pulse_text(const TimedPulse& pulse);

// Only the text before the first ")" is searched for the header, so the
// message itself may contain ")" and ": "; blanks between the ";" and
// "fired=" are skipped. Nothing when it is no pulse.
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

// The parts of a body that is exactly what pulse_text writes, and nothing
// for any other text, even one parse_timed_pulse reads: the firing takes
// only such a body as one of its own pulses.
std::optional<TimedPulse> parse_built_pulse(std::string_view body);

}  // namespace qel
