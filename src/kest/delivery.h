// Delivery of spooled rows to standard output: claimed for this listener,
// written out as events chunk by chunk, then marked delivered (write, then
// mark).
#pragma once

#include <optional>
#include <vector>

#include "common/spool.h"

namespace qel {

struct PollState;

// Marks the rows written since the last mark; false (and one report) when
// the spool refuses, and they stay to be marked at a later try.
bool mark_written(PollState& st);

// The waiting rows, claimed for this listener; nothing (and one report)
// when the spool cannot be read or written.
std::optional<std::vector<PendingRow>> claim_rows(PollState& st, Waiting which);

// Writes claimed rows out as events, in order, chunk by chunk. False when a
// mark failed or the claim was lost.
bool write_rows(PollState& st, const std::vector<PendingRow>& rows);

}  // namespace qel
