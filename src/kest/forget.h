// Forgetting an agent: removing everything the home keeps of it (its folder
// with spool, markers and identity record; its alarm file; its registry
// row) once no listener of it runs. Callable from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Why an agent cannot be forgotten, or what there was to remove.
struct ForgetRefusal {
  enum class Why { nothing, listener_runs, failed } why;
  std::string text;
};

// What an agent has under the home, by kind ("folder", "alarm file",
// "registry row"), the path or row named. Empty when it has nothing.
// Creates nothing.
std::vector<std::string> agent_belongings(std::string_view id);

// Removes what agent_belongings lists, and returns it: the alarm file under
// the alarm lock, like every writer's change; the registry row only while it
// is still the row read, so a listener registering meanwhile keeps its own.
// Refuses while a listener of the agent runs. A failure part-way says what
// could not be removed; what was removed before stays removed. The alarm
// file's lock file stays (see remove_alarm_file).
std::expected<std::vector<std::string>, ForgetRefusal> forget_agent(std::string_view id);

}  // namespace qel
