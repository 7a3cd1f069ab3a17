// Delivery of spooled rows to standard output: claimed for this listener,
// written out as events chunk by chunk, then marked delivered (write, then
// mark).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/listener.h"
#include "common/spool.h"

namespace qel {

struct PollState;

// Marks the rows written since the last mark; false (and one report) when
// the spool refuses, and they stay to be marked at a later try.
bool mark_written(PollState& st);

// The waiting rows, claimed for this listener; nothing (and one report)
// when the spool cannot be read or written.
std::optional<std::vector<PendingRow>> claim_rows(PollState& st, Waiting which);

// The rows that frames arriving now must go behind: every waiting row,
// claimed for this listener, as claim_rows(st, Waiting::all) gives them; or
// none without opening the spool, when the last such claim found nothing at
// all waiting and no file of the spool has been written since.
std::optional<std::vector<PendingRow>> claim_rows_ahead(PollState& st);

// Writes claimed rows out as events, in order, chunk by chunk. False when a
// mark failed or the claim was lost, and when a chunk is still being written
// after kHostGrace (unless `wait_for_host`): the rows after it stay claimed.
bool write_rows(PollState& st, const std::vector<PendingRow>& rows, bool wait_for_host = false);

// How long a write is waited for before the host counts as not reading for
// now: the loop then goes on while it is written, and the frames in it are
// stored (held for this listener) and their senders answered; their rows are
// marked once the write is out. A write to a host that reads takes
// microseconds; this only has to outlast a busy machine's scheduling.
inline constexpr std::chrono::milliseconds kHostGrace{20};

// Collects the end of the write in hand, waiting for it until `until`; true
// once nothing is in hand (see delivery.cpp). Nothing is claimed or written
// while a write is in hand.
bool settle_output(PollState& st, std::chrono::steady_clock::time_point until);
// Lets the write in hand finish, within a bound, and marks what went out:
// for a listener that ends, steps down or hands over.
void finish_output(PollState& st);

// A frame read off the socket, its text taken apart.
struct Frame {
  Incoming incoming;
  std::string sender;
  std::string body;
};

// Stores the frames in one transaction (held for `hold_for` when given) and
// returns their rows' ids; nothing (and one report) when the spool refuses.
std::optional<std::vector<std::int64_t>> store_frames(PollState& st,
                                                      const std::vector<Frame>& frames,
                                                      const SpoolClaim* hold_for);
// Answers every frame's sender: its message is out or stored.
void take_all(std::vector<Frame>& frames);
// Writes the frames' events in one write (see delivery.cpp).
void write_frames(PollState& st, std::vector<Frame>& frames);

}  // namespace qel
