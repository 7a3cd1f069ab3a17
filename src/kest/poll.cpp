#include "kest/poll.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/agent_id.h"
#include "common/env.h"
#include "common/fatal.h"
#include "common/file_lock.h"
#include "common/fileio.h"
#include "common/identity.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/process.h"
#include "common/project_names.h"
#include "common/protocol.h"
#include "common/send.h"
#include "common/text.h"
#include "kest/delivery.h"
#include "kest/file_drops.h"
#include "kest/handoff.h"
#include "kest/poll_state.h"
#include "kest/status_lines.h"

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a message may wait in the spool while the agent is busy before it
// is delivered anyway.
constexpr auto kSpoolLimit = 300s;

std::string render_instant(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return "Instant { ns: " + std::to_string(ns.count()) + " }";
}

// How long the stop marker's deletion is tried again; see remove_stop_marker.
constexpr auto kMarkerDeleteLimit = std::chrono::seconds(5);

// Whoever creates the stop marker may still hold it open when the loop sees
// it, and Windows refuses to delete an open file. A marker left behind would
// end the next listener as soon as it starts, so the deletion is tried again
// until the writer lets go, within a bound; after that it is given up as
// before.
void remove_stop_marker(const fs::path& p) {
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
  delete_inbox_messages(inbox);
  // Rewritten in place, not removed first: a listener this one takes over
  // (--force) ends when it finds the ready file gone, and would end as
  // stopped instead of handing over. Only what cannot be rewritten (not a
  // plain file) is removed first.
  auto w = write_file(st.ready_path, "");
  if (!w) {
    remove_marker(st.ready_path);
    w = write_file(st.ready_path, "");
  }
  if (!w) fatal("Failed to create ready file", w.error());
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
  write_start_record(st.info_path, new_info(st.p.name, st.p.mode, st.pid, choose_session_id(st),
                                            state, find_host_pid(), cwd));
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

}  // namespace

// The live listener that started after this one, if any: this one then
// hands the agent over to it. A newest listener that has died takes nothing
// over.
std::optional<std::uint32_t> taken_over_by(const PollState& st) {
  const auto text = read_file(newest_listener_path(st));
  if (!text) return std::nullopt;
  const auto pid = parse_pid(*text);
  if (!pid || *pid == st.pid || !is_process_alive(*pid)) return std::nullopt;
  return pid;
}

namespace {

std::optional<LoopEnd> startup_drain(PollState& st) {
  auto rows = claim_rows(st, Waiting::all);
  if (!rows || rows->empty()) return {};
  mark_busy(st.info_path, st.pid);
  clear_idle_ready(st.p.name);
  if (rows->size() > 1) {
    status_line(kIconOk, "DRAIN:" + std::to_string(rows->size()) +
                             " queued messages (senders: " + sender_list(*rows) + ")");
  }
  (void)write_rows(st, *rows, true);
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
  const auto spool = spool_file(st.p.name, st.kestery_dir);
  st.spool_watch.emplace(spool);
  st.busy_watch.emplace(spool);
  const std::string db = spool.filename().string();  // "spool.db"
  st.spool_writes.emplace(spool.parent_path(),
                          std::vector<std::string>{db, db + "-wal", db + "-journal"});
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
  // The rows go out behind the write in hand; the next tick looks again.
  if (!settle_output(st, Clock::now())) return kGoOn;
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
  finish_output(st);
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
    remove_marker(st.ready_path);
    return terminated(st);
  }
  if (!entry_exists(st.ready_path)) return terminated(st);
  const fs::path stop = st.agent_dir / ".stop";
  if (entry_exists(stop)) {
    remove_stop_marker(stop);
    remove_marker(st.ready_path);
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

// While a write waits for the host, each wait for frames lasts this long at
// most, so that its end (the host reads again) is seen soon.
constexpr auto kOutputRecheck = 50ms;
// Frames read together in one tick (see Listener::accept_pending).
constexpr BatchLimits kFrameBatch{64, 1024 * 1024, 50ms};

// The frame the wait brings, and with it every frame already queued behind
// it (within kFrameBatch), in the order they came.
std::vector<Frame> read_frames(PollState& st, Clock::time_point deadline) {
  std::vector<Frame> frames;
  auto first = st.listener->recv(deadline);
  if (!first) return frames;
  std::vector<Incoming> read;
  read.push_back(std::move(*first));
  for (auto& more : st.listener->accept_pending(kFrameBatch)) read.push_back(std::move(more));
  for (auto& incoming : read) {
    auto [sender, body] = split_reply_to(incoming.text());
    // A frame that would read as one of the agent's own alarms is dropped
    // unread by the host: its connection is reset, and our senders refuse
    // to send or store such a message in the first place.
    if (reads_as_own_alarm(st.p.name, sender, body)) continue;
    frames.push_back({std::move(incoming), std::move(sender), std::move(body)});
  }
  return frames;
}

// A sender that stopped waiting (the listener was stopped or slow) has
// stored the message in the spool itself: its frame is dropped, checked
// just before the frames are written out or stored, so each goes one way.
void drop_given_up(std::vector<Frame>& frames) {
  std::erase_if(frames, [](Frame& f) { return !f.incoming.sender_waiting(); });
}

// The agent is idle: what waits in the spool is older than the frames and
// goes first. When the spool cannot be read, the frames still go out; when a
// mark fails or the host has not yet taken an earlier write, written rows
// wait to be marked ahead of the frames, so the frames join the spool rather
// than overtake them. Rows another listener holds are older too: the frames
// go behind them.
std::optional<LoopEnd> deliver_frames(PollState& st, std::vector<Frame>& frames) {
  clear_idle_ready(st.p.name);
  const bool output_free = settle_output(st, Clock::now());
  std::optional<std::vector<PendingRow>> waiting;
  if (output_free) waiting = claim_rows_ahead(st);
  const bool rows_ahead = !output_free ||
                          (waiting ? !write_rows(st, *waiting) : !st.unmarked.empty()) ||
                          st.held_elsewhere;
  drop_given_up(frames);
  if (frames.empty()) {
    // Their senders gave up meanwhile and stored them: they come with the
    // spool.
    if (waiting && !waiting->empty()) return delivered(st, false);
    set_idle_ready(st.p.name);
    return kGoOn;
  }
  if (rows_ahead) {
    if (store_frames(st, frames, nullptr)) take_all(frames);
    return delivered(st, false);
  }
  write_frames(st, frames);
  st.claimed_this_tick = waiting.has_value();
  return delivered(st, false);
}

std::optional<LoopEnd> wait_for_message(PollState& st, Clock::time_point deadline) {
  // The listener waits on the real clock; carry the remaining time over.
  auto real_deadline = Clock::now() + (deadline - st.clock());
  if (st.in_flight) real_deadline = std::min(real_deadline, Clock::now() + kOutputRecheck);
  auto frames = read_frames(st, real_deadline);
  if (frames.empty()) return kGoOn;
  if (is_idle_ready(st.p.name)) return deliver_frames(st, frames);
  // The limit is set before the rows can be seen: whoever sees them may
  // count on the limit running from no later than that.
  const auto limit = st.clock() + kSpoolLimit;
  drop_given_up(frames);
  if (frames.empty() || !store_frames(st, frames, nullptr)) return kGoOn;
  if (!st.spool_deadline) st.spool_deadline = limit;
  take_all(frames);
  return kGoOn;
}

std::optional<LoopEnd> idle_delivery(PollState& st) {
  if (!is_idle_ready(st.p.name)) {
    start_limit_for_waiting_rows(st);
    return kGoOn;
  }
  // What waits goes out behind the write in hand, once the host took it: no
  // look until then, so the look after it sees what came meanwhile.
  if (!settle_output(st, Clock::now())) return kGoOn;
  // The frames of this tick went out behind everything waiting a moment ago
  // (claimed then, or known to be nothing). A look now could only find what
  // was committed since, and the next tick looks for that, as it would for
  // a row committed just after this tick's look: in a burst, this halves
  // the spool's opens.
  if (std::exchange(st.claimed_this_tick, false)) return kGoOn;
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

// One tick, in its fixed order; a returned LoopEnd ends the loop.
std::optional<LoopEnd> tick(PollState& st) {
  st.claimed_this_tick = false;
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

}  // namespace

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
    if (auto end = tick(st)) {
      finish_output(st);
      return *end;
    }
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
