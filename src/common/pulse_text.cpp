/*
 * Turns a pulse's three parts into one text and takes such a text apart again. The strict reader
 * runs the tolerant one, rebuilds the text from the parts and compares, so a change to the written
 * format must be made in both directions.
 */
#include "common/pulse_text.h"

#include "common/text.h"

namespace qel {

std::string pulse_text(const TimedPulse& pulse) {
  return std::string(kPulsePrefix) + "target=" + pulse.target + "; fired=" + pulse.fired +
         "): " + pulse.message;
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
  if (!body.starts_with(kPulsePrefix)) return std::nullopt;
  const std::string_view rest = body.substr(kPulsePrefix.size());
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = rest.substr(0, close);
  std::string_view message = rest.substr(close + 1);
  // A text without this separator still parses; only parse_built_pulse turns it away.
  if (message.starts_with(": ")) message.remove_prefix(2);

  if (!inner.starts_with("target=")) return std::nullopt;
  const std::string_view t = inner.substr(7);
  const std::size_t semi = t.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  // With "a; fired=b" in t, semi is 1 and r becomes "fired=b", whose value starts after 6
  // characters.
  const std::string_view r = trim_unicode_space_start(t.substr(semi + 1));
  if (!r.starts_with("fired=")) return std::nullopt;
  return TimedPulse{std::string(t.substr(0, semi)), std::string(r.substr(6)), std::string(message)};
}

std::optional<TimedPulse> parse_built_pulse(std::string_view body) {
  auto pulse = parse_timed_pulse(body);
  // Reading back what pulse_text writes from the parts gives the same parts
  // only for one text: the one it wrote.
  if (!pulse || pulse_text(*pulse) != body) return std::nullopt;
  return pulse;
}

}  // namespace qel
