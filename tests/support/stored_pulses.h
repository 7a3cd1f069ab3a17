// The pulses an agent's spool holds, read straight from its file, for the
// tests that count how often each alarm fired.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qel::test {

// The message part of a pulse text (after "; fired=<time>): "), or
// kNoPulse for a text that is no pulse.
inline constexpr std::string_view kNoPulse = "<no pulse>";
std::string pulse_message(const std::string& body);

// Every row of `agent`'s spool, delivered or not, counted by its pulse
// message; rows that are no pulse count under kNoPulse. A spool that cannot
// be read fails the calling test.
std::map<std::string, int> pulses_stored(std::string_view agent);

}  // namespace qel::test
