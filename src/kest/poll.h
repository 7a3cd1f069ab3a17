// The listener of one agent: the poll loop.
//
// poll_loop prepares the agent's folder, announces the agent (READY), writes
// its identity record, binds its loopback listener, fires overdue alarms and
// then ticks until something ends it. A tick notices alarm-file changes, checks
// its timers and stop signals, waits at most one poll interval for one incoming
// message, fires due alarms and delivers waiting messages when the agent is
// idle (".idle-ready" present).
//
// Ends never leave the process from in here: every end is carried up as an
// exit code, and the caller decides (kest's main exits with it; a test thread
// just returns). Only a one-shot delivery returns without a code. The loop owns
// its state and its Listener for the whole call and runs on the calling thread;
// everything it shares with other threads and processes it shares through files,
// plus the interrupt flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kest/events.h"

namespace qel {

inline constexpr std::string_view kVersionText = "qel v1.10.11";

// Exit codes of a listener process.
inline constexpr int kExitOk = 0;        // STOP, TERMINATED, PULSE_TRIGGER, one-shot start-up drain
inline constexpr int kExitFailed = 1;    // DUPLICATE, bind failure, HANDOFF_FAILED
inline constexpr int kExitDeferred = 2;  // HANDOFF_DEFER
inline constexpr int kExitBubble = 42;   // HANDOFF_BUBBLE, HANDOFF_RESPAWN_RACE

// How the loop ended: with the code the listener process must exit with, or,
// after a one-shot delivery, with none (the caller carries on).
struct LoopEnd {
  std::optional<int> exit_code;
};

struct PollParams {
  std::string name;
  std::string mode = "msg";
  bool force = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t poll_ms = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> pulse_after;  // seconds
  bool once = false;
};

// The monotonic clock the loop reads for its timers; tests inject one that
// can jump ahead instead of waiting minutes.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How far past the start of an alarm's second a wait aimed at it ends: the
// wall clock read afterwards must already show that second, although it was
// read in whole milliseconds (up to one behind) and the two clocks may drift
// apart a little over the wait.
inline constexpr std::chrono::milliseconds kAlarmMargin{2};

// The end of a tick's wait, on the monotonic clock: one poll interval after
// `now`, or the start of the second `next_epoch` (Unix seconds) plus
// kAlarmMargin when that comes first, carried over from the wall clock
// (`wall_now_ms`, read at `now`) to the monotonic one. An epoch whose second
// has begun gives `now` itself. The wall clock only ever shortens the wait:
// a clock that jumps is met again at the next tick, one interval later at
// most. An epoch so far from the wall clock that their distance overflows is
// the fatal error "Failed to compute the next alarm deadline".
std::chrono::steady_clock::time_point wait_deadline(std::chrono::steady_clock::time_point now,
                                                    std::int64_t wall_now_ms,
                                                    std::optional<std::int64_t> next_epoch,
                                                    std::chrono::milliseconds poll_interval);

LoopEnd poll_loop(std::string name, std::string mode, bool force, bool live, bool psyche,
                  std::uint64_t poll_ms, std::optional<std::string> session_id,
                  std::optional<std::uint64_t> pulse_after, bool once);

LoopEnd run_poll_loop(const PollParams& params, const MonotonicClock& clock);

}  // namespace qel
