// The rule every agent id passes before it names anything below the home.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

// An agent id is used verbatim as a folder and file name, so ids from
// outside must not be able to name another place or alias another agent, on
// any platform: empty, ".", "..", ill-formed UTF-8, ids ending in "." or " ",
// ids holding / \ : < > " | ? * or any control character (NUL included), and
// the Windows device names (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, also
// with the digits ¹ ² ³) in any letter case, alone or before a ".". And no
// id longer than kMaxAgentIdBytes: the longest name made from an id, its
// alarm lock "<id>.json.lock", must fit a file name (255 bytes on POSIX,
// 255 UTF-16 units on Windows), and the deepest path below the home,
// kestery/<id>/claims/<token> (about id + 70 characters), must fit Windows'
// 260-character path limit under a home of ordinary length: paths are used
// without the "\\?\" long-path form. Every command checks ids with this one
// rule, so no id is taken by one command and refused by another.
bool is_valid_agent_id(std::string_view id);
inline constexpr std::size_t kMaxAgentIdBytes = 128;
// The rule in words, for the message that refuses an id: "(empty, ...)".
std::string agent_id_rule();
// Raises the fatal error "Invalid agent id" for an id that is not valid.
void require_valid_agent_id(std::string_view id);

}  // namespace qel
