#include "kest/poll.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/fatal.h"
#include "common/file_lock.h"
#include "common/fileio.h"
#include "common/interrupt.h"
#include "common/kestery.h"
#include "common/listener.h"
#include "common/os.h"
#include "common/process.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "common/win_spawn.h"
#include "kest/new_alarm.h"
#include "kest/spool_watch.h"

namespace qel {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a message may wait in the spool while the agent is busy before it
// is delivered anyway.
constexpr auto kSpoolLimit = 300s;

struct PollState {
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
  // The spool failures already reported, by kind: one line each, until a
  // hand-out goes through again.
  std::set<std::string> reported;
};

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void debug_line(const std::string& text) {
  if (trace_enabled()) write_stderr("[POLL-DEBUG] " + text + "\n");
}

std::string render_instant(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return "Instant { ns: " + std::to_string(ns.count()) + " }";
}

void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// How long the stop marker's deletion is tried again; see remove_marker.
constexpr auto kMarkerDeleteLimit = std::chrono::seconds(5);

// Whoever creates the stop marker may still hold it open when the loop sees
// it, and Windows refuses to delete an open file. A marker left behind would
// end the next listener as soon as it starts, so the deletion is tried again
// until the writer lets go, within a bound; after that it is given up as
// before.
void remove_marker(const fs::path& p) {
  const auto give_up = std::chrono::steady_clock::now() + kMarkerDeleteLimit;
  for (;;) {
    std::error_code ec;
    fs::remove(p, ec);
    if (!ec || std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

// The extension is what follows the last dot; a name whose only dot leads it
// (".msg") has none. Compared in the platform's own form: a Windows name that
// is not valid UTF-16 has no UTF-8 spelling, yet may still end in ".msg".
bool has_msg_extension(const fs::path& p) {
  const fs::path::string_type name = p.filename().native();
  const fs::path::string_type msg = fs::path("msg").native();
  const auto dot = name.rfind(fs::path::value_type('.'));
  return dot != fs::path::string_type::npos && dot != 0 &&
         name.compare(dot + 1, fs::path::string_type::npos, msg) == 0;
}

// Failures to list or delete are ignored: what stays is deleted next time.
void delete_inbox_messages(const fs::path& inbox) {
  std::error_code ec;
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    if (has_msg_extension(it->path())) remove_file(it->path());
  }
}

// `secs` after `now`, or no deadline at all when that lies beyond what the
// clock can hold (centuries ahead): a deadline that wrapped round would fire
// at once.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::uint64_t secs) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (secs > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(secs);
}

// ---- start-up ---------------------------------------------------------------

std::optional<LoopEnd> duplicate_check(const PollState& st) {
  if (st.p.force || !entry_exists(st.info_path) || env_present("KEST_HANDOFF_CHILD")) return {};
  const auto recorded = read_info_pid(st.agent_dir);
  if (!recorded || *recorded == st.pid || !is_process_alive(*recorded)) return {};
  warn_line("DUPLICATE:" + st.p.name + " already has an active listener (pid " +
            std::to_string(*recorded) + ")");
  return LoopEnd{kExitFailed};
}

// Held across the duplicate check, the identity record and the registry
// row. A holder that dies drops it with its process; one that hangs this long
// in start-up is taken for broken.
constexpr std::chrono::seconds kStartLockLimit{30};

FileLock lock_start(const PollState& st) {
  auto made = create_private_directories(st.agent_dir);
  if (!made) fatal("Failed to create perch", error_text(made.error()));
  auto lock = FileLock::acquire(st.agent_dir / ".start-lock", kStartLockLimit);
  if (!lock) fatal("Failed to lock the listener start-up", lock.error());
  return std::move(*lock);
}

void fresh_start(const PollState& st) {
  if (entry_exists(st.ready_path) && !st.p.force) return;
  const fs::path inbox = st.agent_dir / "inbox";
  auto made = create_private_directories(inbox);
  if (!made) fatal("Failed to create perch/inbox", error_text(made.error()));
  remove_file(st.ready_path);
  delete_inbox_messages(inbox);
  if (auto w = write_file(st.ready_path, ""); !w) fatal("Failed to create ready file", w.error());
  status_line(kIconOk, "READY:" + st.p.name + " (" + std::string(kVersionText) + ")");
}

std::string choose_session_id(const PollState& st) {
  if (st.p.session_id) return *st.p.session_id;
  if (auto env = env_text("KEST_SESSION_ID")) return *env;
  return fallback_session_id();
}

PerchState choose_state(const PollState& st) {
  if (st.p.psyche) return PerchState::psyche;
  if (st.p.live) return PerchState::live;
  // A live listener restarted without flags stays live.
  if (auto text = read_file(st.info_path)) {
    if (auto old = parse_info(*text); old && old->state == PerchState::live) {
      return PerchState::live;
    }
  }
  return PerchState::listener;
}

void write_identity(const PollState& st) {
  const PerchState state = choose_state(st);
  std::optional<std::string> cwd;
  if (state == PerchState::live) {
    if (auto dir = current_dir()) cwd = path_text(*dir);
  }
  InfoJson info =
      new_info(st.p.name, st.p.mode, st.pid, choose_session_id(st), state, find_host_pid(), cwd);
  // The record this one replaces keeps the projects of earlier listeners;
  // update_project_history then adds this one's.
  info.project_history = recorded_project_history(st.info_path);
  auto text = serialize_info(info);
  if (!text) fatal("Failed to serialize info.json", text.error());
  if (auto w = write_file(st.info_path, *text); !w) fatal("Failed to write info.json", w.error());
}

void register_interrupt(PollState& st) {
  st.interrupted = std::make_shared<std::atomic<bool>>(false);
  // Refused when this process already holds a registration (a second loop in
  // the test program); this loop then runs with a flag nothing raises.
  (void)register_interrupt_flag(st.interrupted);
}

void write_status_file(const PollState& st) {
  (void)write_file(st.agent_dir / "status",
                   "STATUS:" + st.p.name + " pid=" + std::to_string(st.pid) + " mode=" + st.p.mode);
}

std::string sender_list(const std::vector<PendingRow>& rows) {
  std::set<std::string> senders;
  for (const auto& r : rows) {
    if (!r.from_id.empty()) senders.insert(r.from_id);
  }
  if (senders.empty()) return "anonymous";
  std::string out;
  for (const auto& s : senders) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The file naming the agent's newest listener: written by each listener
// once it listens, read by the older ones at every tick and chunk.
fs::path newest_listener_path(const PollState& st) {
  return st.agent_dir / ".listener";
}

void claim_newest(const PollState& st) {
  (void)write_file(newest_listener_path(st), std::to_string(st.pid));
}

// The live listener that started after this one, if any: this one then
// hands the agent over to it. A newest listener that has died takes nothing
// over.
std::optional<std::uint32_t> taken_over_by(const PollState& st) {
  const auto text = read_file(newest_listener_path(st));
  if (!text) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (err != std::errc() || end != text->data() + text->size() || pid == st.pid) {
    return std::nullopt;
  }
  if (!is_process_alive(pid)) return std::nullopt;
  return pid;
}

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

std::optional<LoopEnd> startup_drain(PollState& st) {
  auto rows = claim_rows(st, Waiting::all);
  if (!rows || rows->empty()) return {};
  mark_busy(st.info_path, st.pid);
  clear_idle_ready(st.p.name);
  if (rows->size() > 1) {
    status_line(kIconOk, "DRAIN:" + std::to_string(rows->size()) +
                             " queued messages (senders: " + sender_list(*rows) + ")");
  }
  (void)write_rows(st, *rows);
  if (st.p.once) return LoopEnd{kExitOk};
  return {};
}

// Frames still queued when the listener closes, however the loop ends, go
// into the agent's own spool for the next listener; nothing is printed.
void keep_queue_on_close(PollState& st) {
  const std::string name = st.p.name;
  const fs::path kestery = st.kestery_dir;
  st.listener->set_queue_keeper(QueueKeeper{
      [name, kestery](const std::string& text) {
        auto [sender, body] = split_reply_to(text);
        // Not kept, like a frame the loop would have dropped (see
        // wait_for_message).
        if (reads_as_own_alarm(name, sender, body)) return false;
        return insert_message(name, sender, body, kestery).has_value();
      },
      [name](std::size_t unkept) {
        warn_line(std::to_string(unkept) + " queued message(s) for " + name +
                  " could not be kept in the spool; their connections were reset");
      },
  });
}

// Connections from processes of another user are refused unread; the
// agent's owner hears of it, at most once a minute.
void report_refusals(PollState& st) {
  const std::string name = st.p.name;
  st.listener->set_refusal_report([name](std::size_t refused) {
    warn_line("Refused " + std::to_string(refused) + " connection(s) to " + name +
              "'s listener from another user's processes; nothing of theirs was read");
  });
}

std::optional<LoopEnd> step_down_when_taken_over(PollState& st);

std::optional<LoopEnd> start(PollState& st) {
  // Events written nowhere would still be marked delivered: lost.
  if (stdout_was_closed()) fatal("Failed to start the listener", "standard output is not open");
  st.pid = current_pid();
  // Before anything is created: a refused id leaves no trace in the home.
  require_valid_agent_id(st.p.name);
  st.kestery_dir = kestery_dir();
  st.agent_dir = agent_dir(st.p.name);
  st.ready_path = ready_path(st.p.name);
  st.info_path = info_path(st.p.name);

  {
    // The check and the writes it guards form one step: of two listeners
    // started at the same instant, the second sees the first's identity.
    const FileLock held = lock_start(st);
    if (auto end = duplicate_check(st)) return end;
    fresh_start(st);
    write_identity(st);
    update_project_history(st.p.name, current_projects());
    register_interrupt(st);
    write_status_file(st);
    // Registered before the start-up drain, still under the lock: senders
    // meanwhile wait for the loop (or spool the message after the hand-over
    // limit), and the row always belongs to the identity just written.
    auto bound = Listener::bind(st.p.name, std::chrono::milliseconds(st.p.poll_ms));
    if (!bound) {
      warn_line("Failed to bind: " + bound.error());
      return LoopEnd{kExitFailed};
    }
    st.listener.emplace(std::move(*bound));
    keep_queue_on_close(st);
    report_refusals(st);
    // Only once it listens: a start that fails takes nothing over.
    claim_newest(st);
  }
  if (auto end = startup_drain(st)) return end;
  set_idle_ready(st.p.name);
  // Taken over during a long drain: the newer listener fires the alarms.
  if (auto end = step_down_when_taken_over(st)) return end;

  if (st.p.pulse_after) st.pulse_deadline = deadline_after(st.clock(), *st.p.pulse_after);
  st.alarms.emplace(AlarmWatch::start(alarm_path(st.p.name), st.p.name));
  st.spool_watch.emplace(spool_file(st.p.name, st.kestery_dir));
  st.busy_watch.emplace(spool_file(st.p.name, st.kestery_dir));
  st.work_dir = current_dir();
  return {};
}

// ---- the tick -----------------------------------------------------------------

std::optional<LoopEnd> pulse_trigger(PollState& st) {
  if (!st.pulse_deadline || st.clock() < *st.pulse_deadline) return {};
  const std::string t = pt_timestamp();
  clear_idle_ready(st.p.name);
  st.listener->close_busy();
  write_stdout_text("PULSE_TRIGGER (" + t + ")\n");
  return LoopEnd{kExitOk};
}

// What a step returns when the loop goes on; any LoopEnd ends it.
constexpr std::optional<LoopEnd> kGoOn;
// A one-shot delivery hands back to the caller without an exit code.
constexpr LoopEnd kOneShotDelivered{};

// After a delivery: one-shot mode ends (the agent is left busy); otherwise the
// agent is idle again.
std::optional<LoopEnd> delivered(PollState& st, bool clear_spool_limit) {
  if (st.p.once) {
    st.listener->close_busy();
    return kOneShotDelivered;
  }
  if (clear_spool_limit) st.spool_deadline.reset();
  set_idle_ready(st.p.name);
  return kGoOn;
}

// While the agent is busy and no limit runs, a row stored into the spool by
// anyone (a sender that found the listener busy or unreachable stores it
// itself) starts the limit, as one this loop stored does. The spool is
// looked into only when its files changed or at the recheck, as an idle
// loop does; the limit then runs from the end of the tick in which the row
// was committed, or kSpoolRecheck later at most.
void start_limit_for_waiting_rows(PollState& st) {
  if (st.spool_deadline) return;
  const auto files = st.busy_watch->files();
  const auto now = st.clock();
  if (!st.busy_watch->needs_look(files, wall_clock_ms(), now)) return;
  const auto n = count_ready(st.p.name, st.kestery_dir);
  if (!n) {
    st.busy_watch->forget();
    return;
  }
  if (*n > 0) {
    st.spool_deadline = now + kSpoolLimit;
    st.busy_watch->forget();
    return;
  }
  st.busy_watch->looked(files, now);
}

std::optional<LoopEnd> spool_limit(PollState& st) {
  if (!st.spool_deadline) return kGoOn;
  if (is_idle_ready(st.p.name)) {
    st.spool_deadline.reset();
    return kGoOn;
  }
  const auto n = count_ready(st.p.name, st.kestery_dir);
  if (n && *n == 0) {
    st.spool_deadline.reset();
    return kGoOn;
  }
  if (st.clock() < *st.spool_deadline) return kGoOn;
  status_line(kIconOk, "TIMEOUT:" + st.p.name + " (5m spool timeout, delivering)");
  auto rows = claim_rows(st, Waiting::all);
  if (!rows || rows->empty()) {
    if (st.p.once) {
      clear_idle_ready(st.p.name);
      st.listener->close_busy();
      return kOneShotDelivered;
    }
    st.spool_deadline.reset();
    return kGoOn;
  }
  clear_idle_ready(st.p.name);
  // Rows a failed mark left waiting start the limit again at the next tick.
  (void)write_rows(st, *rows);
  return delivered(st, true);
}

// Another listener of the agent started after this one: this one hands
// over. What it wrote is marked, its claim goes (the newer one claims the
// rows), frames queued for it go into the spool, and only its own registry
// row is withdrawn; the ready file and the agent's markers stay the newer
// one's.
std::optional<LoopEnd> step_down_when_taken_over(PollState& st) {
  const auto by = taken_over_by(st);
  if (!by) return kGoOn;
  (void)mark_written(st);
  if (st.claim) (void)release_claims(st.p.name, st.kestery_dir, *st.claim);
  st.claim.reset();
  st.listener->close();
  status_line(kIconEnd, "SUPERSEDED:" + st.p.name + " (pid " + std::to_string(*by) + " took over)");
  return LoopEnd{kExitOk};
}

LoopEnd terminated(PollState& st) {
  st.listener->close();
  status_line(kIconEnd, "TERMINATED:" + st.p.name);
  return LoopEnd{kExitOk};
}

std::optional<LoopEnd> stop_checks(PollState& st) {
  if (st.interrupted->load(std::memory_order_seq_cst)) {
    remove_file(st.ready_path);
    return terminated(st);
  }
  if (!entry_exists(st.ready_path)) return terminated(st);
  const fs::path stop = st.agent_dir / ".stop";
  if (entry_exists(stop)) {
    remove_marker(stop);
    remove_file(st.ready_path);
    return terminated(st);
  }
  return {};
}

Clock::time_point next_deadline(const PollState& st) {
  const auto now = st.clock();
  const auto& entries = st.alarms->entries();
  const auto e = next_alarm_epoch(entries);
  auto deadline = wait_deadline(now, wall_clock_ms(), e, std::chrono::milliseconds(st.p.poll_ms));
  // An alarm in the cache whose second has begun is not "next" any more, yet
  // it has not fired: this tick loaded it already due, or the last wait,
  // aimed at its second, ended a hair before it (the wait's clock and the
  // wall clock are not the same clock). Waiting out the interval first would
  // fire it a whole interval late.
  // While the spool refuses pulses, the retry waits for the next tick.
  if (st.alarms->fire_waiting()) deadline = now;
  debug_line("deadline: next_epoch=" + (e ? "Some(" + std::to_string(*e) + ")" : "None") +
             ", now=" + render_instant(now));
  return deadline;
}

std::optional<LoopEnd> wait_for_message(PollState& st, Clock::time_point deadline) {
  // The listener waits on the real clock; carry the remaining time over.
  const auto real_deadline = Clock::now() + (deadline - st.clock());
  auto incoming = st.listener->recv(real_deadline);
  if (!incoming) return kGoOn;
  auto [sender, body] = split_reply_to(incoming->text());
  // A frame that would read as one of the agent's own alarms is dropped
  // unread by the host: its connection is reset, and our senders refuse to
  // send or store such a message in the first place.
  if (reads_as_own_alarm(st.p.name, sender, body)) return kGoOn;
  // The sender learns that its frame was taken (take()) only once the
  // message is out or stored; otherwise its connection is reset as
  // `incoming` goes, and the sender spools the message itself.
  // A sender that stopped waiting (the listener was stopped or slow) has
  // stored the message in the spool itself: the frame is dropped, checked
  // just before it would be written out or stored.
  if (is_idle_ready(st.p.name)) {
    // What waits in the spool is older than the frame: it goes first. When
    // the spool cannot be read, the frame still goes out; when a mark
    // fails, written rows wait to be marked ahead of the frame, so the frame
    // joins the spool rather than overtake the rows not yet written.
    clear_idle_ready(st.p.name);
    const auto waiting = claim_rows(st, Waiting::all);
    // Rows another listener holds are older too: the frame goes behind them.
    const bool rows_ahead =
        (waiting ? !write_rows(st, *waiting) : !st.unmarked.empty()) || st.held_elsewhere;
    if (!incoming->sender_waiting()) {
      // Its sender gave up meanwhile and stored it: it comes with the spool.
      if (waiting && !waiting->empty()) return delivered(st, false);
      set_idle_ready(st.p.name);
      return kGoOn;
    }
    if (rows_ahead) {
      if (insert_message(st.p.name, sender, body, st.kestery_dir)) incoming->take();
      return delivered(st, false);
    }
    // A frame whose write fails is not taken: its sender stores it.
    render_event(st.p.name, sender, body);
    incoming->take();
    return delivered(st, false);
  }
  // The limit is set before the row can be seen: whoever sees the row may
  // count on the limit running from no later than that.
  const auto limit = st.clock() + kSpoolLimit;
  if (!incoming->sender_waiting()) return kGoOn;
  if (!insert_message(st.p.name, sender, body, st.kestery_dir)) return kGoOn;
  if (!st.spool_deadline) st.spool_deadline = limit;
  incoming->take();
  return kGoOn;
}

std::optional<LoopEnd> idle_delivery(PollState& st) {
  if (!is_idle_ready(st.p.name)) {
    start_limit_for_waiting_rows(st);
    return kGoOn;
  }
  // A look is skipped when nothing was committed since a look that took
  // everything ready: it would find nothing too, and the look is where an
  // idle listener's time goes.
  const auto files = st.spool_watch->files();
  const auto now = st.clock();
  if (!st.spool_watch->needs_look(files, wall_clock_ms(), now)) {
    st.spool_deadline.reset();
    return kGoOn;
  }
  auto rows = claim_rows(st, Waiting::ready);
  if (!rows) {
    st.spool_watch->forget();
    return kGoOn;
  }
  if (rows->empty()) {
    st.spool_watch->looked(files, now);
    st.spool_deadline.reset();
    return kGoOn;
  }
  clear_idle_ready(st.p.name);
  // A failed mark leaves rows waiting: the next idle tick looks again.
  if (write_rows(st, *rows)) {
    st.spool_watch->looked(files, now);
  } else {
    st.spool_watch->forget();
  }
  return delivered(st, true);
}

// ---- file drops, signoff and handoff -----------------------------------------------

struct FileDrop {
  std::string kind;
  std::string path;
};

// The host leaves <work dir>/.claude/<name>-commune.md and -signoff.md; only
// their presence and path matter, never their content.
std::vector<FileDrop> find_file_drops(const fs::path& work_dir, const std::string& name) {
  std::vector<FileDrop> drops;
  for (const char* kind : {"commune", "signoff"}) {
    const fs::path candidate = work_dir / ".claude" / path_from_utf8(name + "-" + kind + ".md");
    if (!entry_exists(candidate)) continue;
    // The file system's own spelling, whatever spelling of the working
    // directory the host started us in.
    const auto final_path = canonical_file(candidate);
    drops.push_back({kind, path_text(final_path ? *final_path : candidate)});
  }
  return drops;
}

void clear_markers(const fs::path& agent) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    remove_file(agent / marker);
  }
  delete_inbox_messages(agent / "inbox");
}

// Forwards every drop to the companion agent; a signoff then ends the loop.
// The drop files stay: a commune is forwarded again on every tick.
std::optional<LoopEnd> file_drop_step(PollState& st) {
  if (!st.work_dir) return kGoOn;
  for (const auto& drop : find_file_drops(*st.work_dir, st.p.name)) {
    // send_message never throws and never ends the caller: a failed forward
    // is the companion's loss, not the listener's end.
    send_message(st.p.name + "-psyche", st.p.name,
                 file_drop_event(drop.kind, drop.path, st.p.name));
    if (drop.kind == "signoff") {
      status_line(kIconEnd, "STOP:" + st.p.name + " (signoff dropped)");
      remove_file(st.ready_path);
      st.listener->close();
      clear_markers(st.agent_dir);
      return LoopEnd{kExitOk};
    }
  }
  return kGoOn;
}

void plain_line(const std::string& text) {
  write_stderr(text + "\n");
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The child's environment: ours in order, without any spelling of the two
// handoff variables, which are then set to "1".
EnvList child_environment() {
  EnvList env = env_list();
  std::erase_if(env, [](const auto& kv) {
    return iequals(kv.first, "KEST_HANDOFF_CHILD") || iequals(kv.first, "QEL_TRAMPOLINE_GUARD");
  });
  env.emplace_back("KEST_HANDOFF_CHILD", "1");
  env.emplace_back("QEL_TRAMPOLINE_GUARD", "1");
  return env;
}

// Hands the listener over to the installed agent program. Every path ends the
// process; chains are served by this parent respawning while children bubble.
int handoff(PollState& st, fs::path target) {
  if (env_present("KEST_UNDER_WRAPPER")) {
    plain_line("HANDOFF_DEFER:" + st.p.name);
    // The wrapper takes over: registry row and ready file stay as they are.
    st.listener->abandon();
    return kExitDeferred;
  }
  if (env_present("KEST_HANDOFF_CHILD")) {
    st.listener->close();
    remove_file(st.ready_path);
    plain_line("HANDOFF_BUBBLE:" + st.p.name);
    return kExitBubble;
  }
  std::vector<std::string> args{"poll", st.p.name, "listen"};
  if (st.p.psyche) {
    args.emplace_back("--psyche");
  } else if (st.p.live) {
    args.emplace_back("--live");
  }
  // This process lives on while the child runs: its claim goes now, or rows
  // a failed mark left claimed would wait behind it until it ends.
  st.claim.reset();
  for (;;) {
    status_line(kIconOk, "HANDOFF:" + st.p.name + " target=" + path_utf8_lossy(target));
    st.listener->close();
    remove_file(st.ready_path);
    auto code = spawn_and_wait(target, args, child_environment());
    if (!code) {
      warn_line("HANDOFF_FAILED:" + st.p.name + " " + code.error());
      return kExitFailed;
    }
    if (*code != kExitBubble) return *code;
    auto next = handoff_available();
    if (!next) {
      warn_line("HANDOFF_RESPAWN_RACE:" + st.p.name + " handoff_available=None after bubble");
      return kExitBubble;
    }
    target = std::move(*next);
    status_line(kIconOk, "HANDOFF_RESPAWN:" + st.p.name + " next=" + path_utf8_lossy(target));
  }
}

std::optional<LoopEnd> handoff_check(PollState& st) {
  auto target = handoff_available();
  if (!target) return kGoOn;
  return LoopEnd{handoff(st, std::move(*target))};
}

// One tick, in its fixed order; a returned LoopEnd ends the loop.
std::optional<LoopEnd> tick(PollState& st) {
  if (auto end = step_down_when_taken_over(st)) return end;
  st.alarms->refresh();
  if (auto end = file_drop_step(st)) return end;
  if (auto end = pulse_trigger(st)) return end;
  if (auto end = spool_limit(st)) return end;
  if (auto end = stop_checks(st)) return end;
  if (auto end = handoff_check(st)) return end;
  const auto deadline = next_deadline(st);
  if (auto end = wait_for_message(st, deadline)) return end;
  st.alarms->drain();
  const auto end = idle_delivery(st);
  // A fired alarm's event is out (or waits for an idle agent); only now is
  // the alarm taken out of its file, which merely prevents a repeat.
  st.alarms->settle();
  return end;
}

// The line in `colour` and then reset, or plain when colours are off.
std::string coloured(std::string_view colour, std::string line) {
  if (!colour_wanted()) return line + "\n";
  return std::string(colour) + line + "\x1b[0m\n";
}

}  // namespace

void status_line(std::string_view icon, std::string_view text) {
  write_stderr(coloured("\x1b[36m", std::string(icon) + " " + std::string(text)));
}

void warn_line(std::string_view text) {
  write_stderr(coloured("\x1b[31m", "\u26a0 " + std::string(text)));
}

Clock::time_point wait_deadline(Clock::time_point now, std::int64_t wall_now_ms,
                                std::optional<std::int64_t> next_epoch,
                                std::chrono::milliseconds poll_interval) {
  const auto interval_end = now + poll_interval;
  if (!next_epoch) return interval_end;
  // Whole seconds first: only an epoch within the interval (and a second
  // more) can shorten the wait, and nothing larger is multiplied up.
  std::int64_t wall_s = wall_now_ms / 1000;
  std::int64_t into_second_ms = wall_now_ms % 1000;
  if (into_second_ms < 0) {
    wall_s -= 1;
    into_second_ms += 1000;
  }
  // An epoch whose distance from now does not even fit in 64 bits is no
  // time anyone set; a wrapped difference would make the wait end at once or
  // at a random moment, so it ends the loop as a fatal error instead.
  std::int64_t ahead_s = 0;
  if (__builtin_sub_overflow(*next_epoch, wall_s, &ahead_s)) {
    fatal("Failed to compute the next alarm deadline", "attempt to subtract with overflow");
  }
  if (ahead_s <= 0) return now;
  if (ahead_s > poll_interval.count() / 1000 + 1) return interval_end;
  const auto ahead = std::chrono::milliseconds(ahead_s * 1000 - into_second_ms);
  return std::min(interval_end, now + ahead + kAlarmMargin);
}

LoopEnd run_poll_loop(const PollParams& params, const MonotonicClock& clock) {
  PollState st;
  st.p = params;
  st.clock = clock;
  if (auto end = start(st)) return *end;
  for (;;) {
    if (auto end = tick(st)) return *end;
  }
}

LoopEnd poll_loop(std::string name, std::string mode, bool force, bool live, bool psyche,
                  std::uint64_t poll_ms, std::optional<std::string> session_id,
                  std::optional<std::uint64_t> pulse_after, bool once) {
  PollParams p{std::move(name), std::move(mode),       force,       live, psyche,
               poll_ms,         std::move(session_id), pulse_after, once};
  return run_poll_loop(p, [] { return Clock::now(); });
}

}  // namespace qel
