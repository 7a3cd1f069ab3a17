// The host's file drops: <work dir>/.claude/<name>-commune.md and
// -signoff.md, forwarded to the agent's companion; a signoff ends the loop.
#pragma once

#include <filesystem>
#include <optional>

#include "kest/poll.h"

namespace qel {

struct PollState;

// Deletes the "*.msg" files in an agent's inbox folder (made at a fresh
// start; nothing else uses it): at a fresh start and at a signoff.
void delete_inbox_messages(const std::filesystem::path& inbox);

// Forwards every drop to the companion agent; a signoff then ends the loop.
std::optional<LoopEnd> file_drop_step(PollState& st);

}  // namespace qel
