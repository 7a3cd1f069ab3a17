// Ending a running listener from outside, the way its own host does: by
// deleting its ready file, which the loop looks for on every tick and whose
// absence ends it with TERMINATED. Also finds which listener is running and
// waits for it to be gone. Creates nothing in the home: asking about an
// agent that never listened leaves no trace. Callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// The process id of the listener of `id` while one runs: the process that
// its info.json or its registry row names, whichever is alive. Both are
// asked because each may miss a running listener: info.json holds "BUSY"
// once a start-up delivery happened, and the registry row appears only after
// the start-up drain. Nothing when neither names a live process (no listener
// ever, or one killed outright, which leaves both behind).
std::optional<std::uint32_t> running_listener(std::string_view id);

// Deletes the ready file of `id`; the listener ends at its next tick. A file
// already gone counts as done. The error names the path.
std::expected<void, std::string> request_stop(std::string_view id);

// How a wait learns the time and lets it pass; tests advance a made-up clock.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
WaitClock real_wait_clock();

// Asks `gone` every `step` until it says yes or `limit` has passed; asks once
// more at the end, so a limit of 0 still looks once. True when it said yes.
bool wait_until_gone(const std::function<bool()>& gone, std::chrono::milliseconds limit,
                     std::chrono::milliseconds step, const WaitClock& clock);

}  // namespace qel
