#include "kest/delivery.h"

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "common/fatal.h"
#include "common/os.h"
#include "common/protocol.h"
#include "common/text.h"
#include "kest/events.h"
#include "kest/poll_state.h"
#include "kest/status_lines.h"

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The end of the write in hand, once it came (see settle_output).
bool settle(PollState& st, std::optional<StdoutWriter::Done> done);

// How long a write handed over may wait for the thread to begin it before
// the host counts as stalled anyway.
constexpr auto kWriterStartLimit = 1s;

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

std::optional<std::vector<PendingRow>> claim_rows_ahead(PollState& st) {
  // Taken in before the claim: a commit that the claim does not see
  // changes a file after this point and is reported next time. The claim's
  // own writes are reported too, which costs at most one more claim.
  const bool written = st.spool_writes->written_since_last();
  // Opening the spool is most of what frames to an idle agent cost; in a
  // burst, a claim per batch of frames halved what a listener could take in.
  if (!written && st.spool_was_empty && st.unmarked.empty()) return std::vector<PendingRow>{};
  auto rows = claim_rows(st, Waiting::all);
  st.spool_was_empty = rows && rows->empty() && !st.held_elsewhere;
  return rows;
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

// See finish_output.
constexpr auto kEndWriteWait = 2s;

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

}  // namespace

// Collects the end of the text the writer has in hand, waiting for it until
// `until`; true once nothing is in hand. Its rows whose events went out whole
// join the rows to mark, its frames that did are taken. A write that failed
// (the host closed our standard output) is fatal: those rows are marked
// first, the claim released, and every other row stays waiting in its place.
bool settle_output(PollState& st, Clock::time_point until) {
  if (!st.in_flight) return true;
  return settle(st, st.out.finish(until));
}

namespace {

// The same, waiting kHostGrace from the moment the thread began the write.
bool settle_within_grace(PollState& st) {
  if (!st.in_flight) return true;
  return settle(st, st.out.finish_within(kHostGrace, Clock::now() + kWriterStartLimit));
}

bool settle(PollState& st, std::optional<StdoutWriter::Done> done) {
  if (!done) return false;
  OutputJob job = std::move(*st.in_flight);
  st.in_flight.reset();
  for (std::size_t i = 0; i < job.ends.size() && job.ends[i] <= done->written; ++i) {
    if (i < job.ids.size()) st.unmarked.push_back(job.ids[i]);
    if (i < job.frames.size()) job.frames[i].take();
  }
  if (done->error) {
    (void)mark_written(st);
    if (st.claim) (void)release_claims(st.p.name, st.kestery_dir, *st.claim);
    std::rethrow_exception(done->error);
  }
  return true;
}

}  // namespace

// A listener that ends, steps down or hands over first lets the write in
// hand finish, within kEndWriteWait, and marks what went out: otherwise the
// next listener would write it again. A host that still does not read gets
// it again from the next listener (the one repeat a kill also leaves).
void finish_output(PollState& st) {
  if (settle_output(st, Clock::now() + kEndWriteWait)) (void)mark_written(st);
}

namespace {

// Hands one chunk of events to the writer (`ends` holds where each row's
// event ends in `events`) and waits for it (settle_within_grace), or, with
// `wait_for_host`, writes it here; false when it is still being written
// then (the host is not reading) or was never started.
// The chunk is marked delivered once it is out, before the next one goes out
// (may_write_chunk) or at the end of the batch.
bool write_chunk(PollState& st, std::string events, std::vector<std::int64_t> ids,
                 std::vector<std::size_t> ends, bool wait_for_host) {
  if (!may_write_chunk(st)) return false;
  // A caller that waits for the host in any case (the start-up delivery,
  // before the loop runs) writes on its own thread: a drain of 100,000 rows
  // took 3 % longer for its chunks' hand-overs to the writer and back.
  const bool here = wait_for_host && !st.in_flight;
  st.in_flight = OutputJob{std::move(ends), std::move(ids), {}};
  if (here) return settle(st, st.out.write_here(events));
  st.out.start(std::move(events));
  return settle_within_grace(st);
}

}  // namespace

// Writes claimed rows out as events, in order, chunk by chunk (see
// kMarkEveryRows). False when a mark failed or the claim was lost: the
// chunk stays waiting, to be marked at a later tick (claim_rows), and
// nothing after it is written, so the order holds. False too when the host
// did not take a chunk within kHostGrace (unless `wait_for_host`): the loop
// goes on while it is written, and the rows after it, still claimed, are
// claimed again once it is out.
bool write_rows(PollState& st, const std::vector<PendingRow>& rows, bool wait_for_host) {
  std::string events;
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> ends;
  const auto flush = [&] {
    bool ok = write_chunk(st, std::exchange(events, {}), std::exchange(ids, {}),
                          std::exchange(ends, {}), wait_for_host);
    while (!ok && wait_for_host && st.in_flight) ok = settle_output(st, Clock::now() + 1s);
    return ok;
  };
  for (const auto& row : rows) {
    // Rows hold the sender and body as they were taken apart when the
    // message came in (see as_received). Senders of older versions stored
    // the body as given, line feeds at its end included; those go here, as
    // they always did.
    std::string event = format_event(st.p.name, row.from_id, trim_line_feeds(row.body));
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

// Stores the frames in one transaction (held for `hold_for` when given) and
// returns their rows' ids; nothing (and one report) when the spool refuses.
std::optional<std::vector<std::int64_t>> store_frames(PollState& st,
                                                      const std::vector<Frame>& frames,
                                                      const SpoolClaim* hold_for) {
  std::vector<NewMessage> messages;
  messages.reserve(frames.size());
  for (const auto& f : frames) messages.push_back({f.sender, f.body});
  auto ids = insert_messages(st.p.name, messages, st.kestery_dir, hold_for);
  if (!ids) {
    report_spool_failure(st, "Failed to store messages", ids.error());
    return std::nullopt;
  }
  return std::move(*ids);
}

// The senders learn that their frames were taken (take()) only once the
// messages are out or stored; a frame not taken is reset as it goes, and
// its sender stores the message itself.
void take_all(std::vector<Frame>& frames) {
  for (auto& f : frames) f.incoming.take();
}

// Writes the frames' events in one write, and answers their senders once it
// is out. A host that does not take it within kHostGrace holds no sender:
// the frames are stored, held for this listener so that no other hands them
// out meanwhile, and answered at once; their rows are marked when the write
// is out. When they cannot be stored, the senders are answered once it is
// out, or spool the messages themselves when that takes longer than they
// wait (the message may then come out twice).
void write_frames(PollState& st, std::vector<Frame>& frames) {
  OutputJob job;
  std::string events;
  for (auto& f : frames) {
    events += format_event(st.p.name, f.sender, f.body);
    job.ends.push_back(events.size());
    job.frames.push_back(std::move(f.incoming));
  }
  st.out.start(std::move(events));
  st.in_flight = std::move(job);
  if (settle_within_grace(st)) return;
  if (!st.claim) {
    if (auto held = SpoolClaim::hold(st.p.name, st.kestery_dir)) st.claim.emplace(std::move(*held));
  }
  auto ids = st.claim ? store_frames(st, frames, &*st.claim) : std::nullopt;
  if (!ids) return;
  st.in_flight->ids = std::move(*ids);
  for (auto& incoming : std::exchange(st.in_flight->frames, {})) incoming.take();
}

}  // namespace qel
