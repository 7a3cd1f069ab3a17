// Every agent that has anything under the home, with what it has: its
// listener, its waiting messages and its pending alarms. An agent shows up
// for any of its folder in kestery, its alarm file in pulses, or its row in
// the registry, so an agent nobody listens for (a misspelt name a message
// was sent to) is listed as well. Only looks: creates no folder, spool or
// registry that is not already there. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/registry.h"
#include "common/spool.h"

namespace qel {

enum class ListenerState {
  live,  // a process of it runs
  gone,  // a registry row names a process that has ended
  none,  // neither
};

struct AgentOverview {
  std::string id;
  std::optional<AgentRow> row;  // its registry row, as stored
  ListenerState listener = ListenerState::none;
  std::optional<std::uint32_t> live_pid;
  WaitingSummary waiting;
  std::size_t alarms = 0;                  // entries its listener would load
  std::optional<std::int64_t> next_alarm;  // the earliest of them, due or not
};

// Sorted by id. The error names what could not be read.
std::expected<std::vector<AgentOverview>, std::string> agent_overview();

// "live", "gone", "none".
const char* listener_name(ListenerState state);

}  // namespace qel
