#include "kest/delivery.h"

#include <string>
#include <string_view>

#include "common/fatal.h"
#include "common/os.h"
#include "common/protocol.h"
#include "common/text.h"
#include "kest/events.h"
#include "kest/poll_state.h"
#include "kest/status_lines.h"

namespace qel {

namespace {

// One message on its way to standard output.
struct Outgoing {
  std::string sender;
  std::string body;
};

// A spooled row as the message its sender sent: the same text a frame
// carries, taken apart the same way, so a message looks the same whichever
// way it travelled.
Outgoing outgoing_of(const PendingRow& row) {
  const std::string text =
      row.from_id.empty() ? row.body : "__REPLY_TO__:" + row.from_id + "\n" + row.body;
  auto [sender, body] = split_reply_to(text);
  return {std::move(sender), std::move(body)};
}

// Reports a spool failure once per kind (the store's error code) until a
// hand-out goes through again.
void report_spool_failure(PollState& st, std::string_view what, const StoreError& e) {
  const std::string kind = std::string(what) + "/" + std::to_string(e.code & 0xff);
  if (!st.reported.insert(kind).second) return;
  warn_line(std::string(what) + " for " + st.p.name + ": " + e.message +
            " (the messages wait in the spool)");
}

}  // namespace

// Marks the rows written since the last mark; false (and one report) when
// the spool refuses, and they stay to be marked at a later try.
bool mark_written(PollState& st) {
  if (st.unmarked.empty()) return true;
  auto marked = mark_delivered(st.p.name, st.kestery_dir, st.unmarked);
  if (!marked) {
    report_spool_failure(st, "Failed to mark messages delivered", marked.error());
    return false;
  }
  st.unmarked.clear();
  return true;
}

// The waiting rows, claimed for this listener; nothing (and one report)
// when the spool cannot be read or written. Rows written earlier are marked
// first: until they are, they would be claimed again, and nothing after
// them may go out ahead of them either.
std::optional<std::vector<PendingRow>> claim_rows(PollState& st, Waiting which) {
  st.held_elsewhere = false;
  if (!mark_written(st)) return std::nullopt;
  if (!st.claim) {
    auto held = SpoolClaim::hold(st.p.name, st.kestery_dir);
    if (!held) {
      report_spool_failure(st, "Failed to claim spooled messages", held.error());
      return std::nullopt;
    }
    st.claim.emplace(std::move(*held));
  }
  auto rows = claim_waiting(st.p.name, st.kestery_dir, *st.claim, which, &st.held_elsewhere);
  if (!rows) {
    report_spool_failure(st, "Failed to claim spooled messages", rows.error());
    return std::nullopt;
  }
  return std::move(*rows);
}

namespace {

// Rows go out in chunks of this many rows or event bytes, whichever comes
// first (a single larger event is a chunk of its own): each chunk's events
// in one write, then the chunk marked delivered. A listener killed between
// a write and its mark leaves that one chunk waiting, and the next listener
// writes it again: at most kMarkEveryRows rows and, but for a single larger
// event, kMarkEveryBytes of events. Each mark opens the spool afresh, and
// each write is a system call; fewer, larger chunks keep a large drain's
// time near that of one transaction, while the byte bound keeps what a kill
// repeats small.
constexpr std::size_t kMarkEveryRows = 512;
constexpr std::size_t kMarkEveryBytes = 64 * 1024;

// Before each chunk: the chunk before it is marked, and the claim's lease
// renewed in the same step. A chunk goes out only while this listener still
// holds its claim (another listener takes it over once the lease has run out
// while this one made no progress, stopped or blocked on its host) and has
// not been taken over: a resumed listener then writes nothing more, and what
// both wrote is the one chunk it was in.
bool may_write_chunk(PollState& st) {
  if (taken_over_by(st)) return false;
  if (!st.claim) return mark_written(st);
  auto held = mark_and_renew(st.p.name, st.kestery_dir, st.unmarked, *st.claim);
  if (!held) {
    report_spool_failure(st, "Failed to mark messages delivered", held.error());
    return false;
  }
  st.unmarked.clear();
  return *held;
}

// Writes one chunk of events (`ends` holds where each row's event ends in
// `events`); the chunk is marked delivered before the next one goes out
// (may_write_chunk) or at the end of the batch. A write that fails (the host
// closed our standard output) is fatal: the rows whose events went out
// whole are marked first, and every other row stays waiting in its place.
bool write_chunk(PollState& st, const std::string& events, const std::vector<std::int64_t>& ids,
                 const std::vector<std::size_t>& ends) {
  if (!may_write_chunk(st)) return false;
  std::size_t written = 0;
  try {
    write_stdout_text(events, written);
  } catch (const FatalError&) {
    for (std::size_t i = 0; i < ids.size() && ends[i] <= written; ++i) {
      st.unmarked.push_back(ids[i]);
    }
    (void)mark_written(st);
    if (st.claim) (void)release_claims(st.p.name, st.kestery_dir, *st.claim);
    throw;
  }
  st.unmarked.insert(st.unmarked.end(), ids.begin(), ids.end());
  return true;
}

}  // namespace

// Writes claimed rows out as events, in order, chunk by chunk (see
// kMarkEveryRows). False when a mark failed or the claim was lost: the
// chunk stays waiting, to be marked at a later tick (claim_rows), and
// nothing after it is written, so the order holds.
bool write_rows(PollState& st, const std::vector<PendingRow>& rows) {
  std::string events;
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> ends;
  const auto flush = [&] {
    const bool ok = write_chunk(st, events, ids, ends);
    events.clear();
    ids.clear();
    ends.clear();
    return ok;
  };
  for (const auto& row : rows) {
    const Outgoing m = outgoing_of(row);
    std::string event = format_event(st.p.name, m.sender, m.body);
    // An event that would take the chunk past its byte bound starts a new
    // one; one larger than the bound is a chunk of its own.
    if (!ids.empty() && events.size() + event.size() > kMarkEveryBytes && !flush()) return false;
    events += event;
    ids.push_back(row.id);
    ends.push_back(events.size());
    if ((ids.size() >= kMarkEveryRows || events.size() >= kMarkEveryBytes) && !flush()) {
      return false;
    }
  }
  if (!ids.empty() && !flush()) return false;
  if (!mark_written(st)) return false;
  st.reported.clear();
  return true;
}

}  // namespace qel
