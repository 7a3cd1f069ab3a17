// The poll loop's state, shared by the files that hold its steps: the loop
// itself (poll.cpp), the delivery of spooled rows (delivery.cpp), the file
// drops (file_drops.cpp) and the handoff (handoff.cpp). All of it belongs to
// the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "common/listener.h"
#include "common/spool.h"
#include "common/write_watch.h"
#include "kest/alarms.h"
#include "kest/poll.h"
#include "kest/spool_watch.h"
#include "kest/stdout_writer.h"

namespace qel {

namespace fs = std::filesystem;

// A text handed to the writer: for each event in it, where it ends, and
// either the spooled row to mark or the frame to take once it is out whole.
struct OutputJob {
  std::vector<std::size_t> ends;
  std::vector<std::int64_t> ids;
  std::vector<Incoming> frames;
};

struct PollState {
  using Clock = std::chrono::steady_clock;
  PollParams p;
  MonotonicClock clock;
  std::uint32_t pid = 0;
  fs::path kestery_dir;
  fs::path agent_dir;
  fs::path ready_path;
  fs::path info_path;
  std::optional<Listener> listener;
  InterruptFlag interrupted;
  std::optional<Clock::time_point> pulse_deadline;
  std::optional<Clock::time_point> spool_deadline;
  std::optional<AlarmWatch> alarms;
  std::optional<SpoolWatch> spool_watch;
  // Watches the spool while the agent is busy and no limit runs, so that a
  // row a sender stored straight into it starts the limit too.
  std::optional<SpoolWatch> busy_watch;
  std::optional<fs::path> work_dir;
  // This listener's right to hand spooled rows out; taken at the first need.
  std::optional<SpoolClaim> claim;
  // Rows written out whose mark has not gone through yet: marked before
  // anything else is claimed or written, never written again by this
  // listener.
  std::vector<std::int64_t> unmarked;
  // Whether the last claim stopped before rows another listener of the
  // agent holds: they are older than anything that arrives now.
  bool held_elsewhere = false;
  // Whether this tick's frames went out behind every waiting row: the
  // tick's idle look would only repeat that claim.
  bool claimed_this_tick = false;
  // Writes to the spool's files since the last claim ahead of frames, and
  // whether that claim found nothing at all waiting: together they tell
  // when the next frames need no claim (see claim_rows_ahead).
  std::optional<WriteWatch> spool_writes;
  bool spool_was_empty = false;
  // The spool failures already reported, by kind: one line each, until a
  // hand-out goes through again.
  std::set<std::string> reported;
  // Standard output's thread, and what the text it is writing carries.
  StdoutWriter out;
  std::optional<OutputJob> in_flight;
};

// What a step returns when the loop goes on; any LoopEnd ends it.
constexpr std::optional<LoopEnd> kGoOn;

// The live listener of the agent that started after this one, if any.
std::optional<std::uint32_t> taken_over_by(const PollState& st);

}  // namespace qel
