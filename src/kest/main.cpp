// kest, the agent program: runs a listener, sends messages, sets alarms and
// shows what waits. This is the one place that decides how the process ends:
// every command returns its exit code here.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/agent_id.h"
#include "common/fatal.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "kest/agent_overview.h"
#include "kest/alarms.h"
#include "kest/forget.h"
#include "kest/listing.h"
#include "kest/poll.h"
#include "kest/recurrence.h"
#include "kest/stop.h"
#include "kest/when.h"

namespace {

using namespace qel;

// Usage errors: a code the listener itself never ends with.
constexpr int kExitUsage = 64;
// A fatal error ended the command (its message is on standard error).
constexpr int kExitFatal = 70;
// The longest outside text a table cell shows; --json gives it whole.
constexpr std::size_t kCellChars = 60;

// How long "kest stop --wait" waits by default: a listener notices at its
// next tick (half a second unless --poll-ms says otherwise) and may then
// spend up to another half second keeping the frames still queued for it.
constexpr std::uint64_t kStopWaitDefaultSecs = 10;
// A day: the longest tick --poll-ms allows.
constexpr std::uint64_t kStopWaitMaxSecs = 86'400;

struct UsageError {
  std::string text;
};

void check_id(const std::string& what, const std::string& id) {
  if (!is_valid_agent_id(id)) {
    throw UsageError{what + " \"" + shown(id) + "\" is not a valid agent id " + agent_id_rule()};
  }
}

std::string json_line(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void report_write_failure(const std::string& cause) {
  std::fprintf(stderr, "kest: failed to write to standard output: %s\n", cause.c_str());
}

// Writes a command's whole output in one go and returns the command's code,
// or kExitFatal when the output did not arrive (a full disk, a file that
// cannot be written): a reader that got nothing must not be told all went
// well. A command that already failed keeps its own code. A reader that
// closed its pipe ("kest peek a | head -1") has taken all it wanted: that
// ends the command quietly, with its own code.
int print(std::string_view text, int code) {
  if (text.empty()) return code;
  bool reader_gone = false;
  if (auto written = write_stdout(text, nullptr, &reader_gone); !written && !reader_gone) {
    report_write_failure(written.error());
    return code == kExitOk ? kExitFatal : code;
  }
  return code;
}

// A count in plain decimal digits within [min, max], or a usage error naming
// the option. CLI11 would read it with strtoull in base 0, taking "-1" as
// 2^64-1, "010" as 8 and "0x2" as 2, and clamping what overflows.
std::uint64_t decimal_option(std::string_view option, std::string_view text, std::uint64_t min,
                             std::uint64_t max) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const bool digits =
      !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::from_chars(text.data(), end, value).ec != std::errc{} || value < min ||
      value > max) {
    throw UsageError{std::string(option) + " \"" + shown(text) +
                     "\": expected a whole number in decimal from " + std::to_string(min) + " to " +
                     std::to_string(max)};
  }
  return value;
}

// Runs `store` (an expected-returning write) and turns its failure, or a
// fatal error on the way (a home that cannot be made), into `what` + cause on
// standard error and exit 1: the user must learn that nothing was kept.
template <class Store>
int stored_or_failed(const char* what, Store store) {
  std::string cause;
  try {
    auto result = store();
    if (result) return kExitOk;
    cause = std::move(result.error());
  } catch (const FatalError& e) {
    cause = e.what();
  }
  std::fprintf(stderr, "%s: %s\n", what, cause.c_str());
  return kExitFailed;
}

// The options of "kest poll"; numbers are taken as text and read by
// decimal_option.
struct PollArgs {
  PollParams params;
  std::string poll_ms;
  std::optional<std::string> pulse_after;
};

int cmd_poll(const PollArgs& a) {
  PollParams p = a.params;
  p.poll_ms = decimal_option("--poll-ms", a.poll_ms, 1, 86'400'000);
  if (a.pulse_after) {
    p.pulse_after = decimal_option("--pulse-after", *a.pulse_after, 0,
                                   std::numeric_limits<std::uint64_t>::max());
  }
  check_id("NAME", p.name);
  const LoopEnd end = run_poll_loop(p, [] { return std::chrono::steady_clock::now(); });
  return end.exit_code.value_or(kExitOk);
}

struct SendArgs {
  std::string to, from;
  std::optional<std::string> body;
  bool verbose = false;
};

int cmd_send(const SendArgs& a) {
  check_id("TO", a.to);
  if (!a.from.empty()) check_id("--from", a.from);
  std::string text;
  if (!a.body || *a.body == "-") {
    // Someone at a terminal who forgot the text would otherwise face a
    // silent wait.
    if (stdin_is_terminal()) {
      std::fputs(
          "kest send: reading the message from standard input; end it with Ctrl-D "
          "(on Windows: Ctrl-Z, then Enter)\n",
          stderr);
    }
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    text = *a.body;
  }
  SendOutcome went;
  const int code = stored_or_failed("kest send: message not stored", [&] {
    auto delivered = deliver_message_noted(a.to, a.from, text);
    if (delivered) went = *delivered;
    return delivered;
  });
  // Silent by default: scripts read the exit code. A person asks with -v,
  // since a misspelt name or a stopped listener looks the same as delivery.
  if (code == kExitOk && a.verbose) {
    const std::string to = "\"" + shown(a.to) + "\"";
    if (went.went == Delivery::listener) {
      std::fprintf(stderr, "kest send: %s: taken by the listener\n", to.c_str());
    } else {
      std::fprintf(stderr, "kest send: %s: stored in the spool, %s\n", to.c_str(),
                   shown(went.note).c_str());
    }
  }
  return code;
}

// The arguments of "kest alarm". A repeating alarm (--every or --at-time)
// has no WHEN, so its text is the second positional argument, the one a
// one-shot alarm's WHEN takes.
struct AlarmArgs {
  std::string agent;
  std::optional<std::string> when, message;
  std::optional<std::string> every, at_time, days, first;
};

// Warns that an alarm's first time has passed; it is kept all the same: an
// overdue alarm is delivered, not dropped. But a typo in a date should not
// pass unnoticed.
void warn_if_past(const std::string& agent, const std::string& when, std::int64_t epoch,
                  std::int64_t now) {
  if (epoch >= now) return;
  std::fprintf(stderr,
               "kest alarm: warning: WHEN \"%s\" is already past; the alarm fires at the "
               "next tick of a listener of \"%s\"\n",
               shown(when).c_str(), shown(agent).c_str());
}

// The rule of a repeating alarm, or a usage error naming the option at fault.
Recurrence repeat_rule(const AlarmArgs& a) {
  if (a.every && a.at_time) {
    throw UsageError{"--every and --at-time do not go together: an alarm repeats by one rule"};
  }
  if (a.every) {
    if (a.days) throw UsageError{"--days goes with --at-time"};
    auto rule = parse_every(*a.every);
    if (!rule) throw UsageError{"--every \"" + shown(*a.every) + "\": " + rule.error()};
    return *rule;
  }
  auto rule = parse_at_time(*a.at_time, std::nullopt);
  if (!rule) throw UsageError{"--at-time \"" + shown(*a.at_time) + "\": " + rule.error()};
  if (a.days) {
    rule = parse_at_time(*a.at_time, *a.days);
    if (!rule) throw UsageError{"--days \"" + shown(*a.days) + "\": " + rule.error()};
  }
  return *rule;
}

int cmd_repeating_alarm(const AlarmArgs& a) {
  const Recurrence rule = repeat_rule(a);
  if (a.message) {
    throw UsageError{
        "a repeating alarm takes no WHEN, only its MESSAGE (--first WHEN sets its "
        "first time)"};
  }
  if (!a.when) throw UsageError{"MESSAGE is required"};
  const std::string& message = *a.when;
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> epoch;
  if (a.first) {
    auto first = parse_when(*a.first, now);
    if (!first) throw UsageError{"--first \"" + shown(*a.first) + "\": " + first.error()};
    epoch = *first;
  } else {
    epoch = first_firing(rule, now);
    if (!epoch) throw UsageError{"the rule \"" + rule_text(rule) + "\" never fires from now on"};
  }
  const int code = stored_or_failed("kest alarm: alarm not stored", [&] {
    return write_repeating_alarm(a.agent, *epoch, message, rule_text(rule));
  });
  if (code == kExitOk && a.first) warn_if_past(a.agent, *a.first, *epoch, now);
  return code;
}

int cmd_alarm(const AlarmArgs& a) {
  check_id("AGENT", a.agent);
  if (a.every || a.at_time) return cmd_repeating_alarm(a);
  if (a.days) throw UsageError{"--days goes with --at-time"};
  if (a.first) throw UsageError{"--first goes with --every or --at-time"};
  if (!a.when) throw UsageError{"WHEN is required"};
  if (!a.message) throw UsageError{"MESSAGE is required"};
  const std::int64_t now = now_secs();
  auto epoch = parse_when(*a.when, now);
  if (!epoch) throw UsageError{"WHEN \"" + shown(*a.when) + "\": " + epoch.error()};
  const int code = stored_or_failed("kest alarm: alarm not stored",
                                    [&] { return write_alarm(a.agent, *epoch, *a.message); });
  if (code == kExitOk) warn_if_past(a.agent, *a.when, *epoch, now);
  return code;
}

// Readers report a home they cannot use as a failed read (exit 1), naming
// the path, instead of a fatal error or an empty answer.
bool home_unusable(const char* command) {
  const auto problem = home_problem();
  if (problem) std::fprintf(stderr, "%s: %s\n", command, problem->c_str());
  return problem.has_value();
}

int cmd_peek(const std::string& agent, bool json) {
  check_id("AGENT", agent);
  if (home_unusable("kest peek")) return kExitFailed;
  // Looking at an agent nobody wrote to must not create its spool.
  if (agent_dir_missing(agent)) return kExitOk;
  auto rows = peek_pending(agent, kestery_dir());
  if (!rows) {
    std::fprintf(stderr, "kest peek: %s\n", rows.error().text().c_str());
    return kExitFailed;
  }
  if (wants_table(json)) {
    Table table{{"ID", "FROM", "AGE", "BODY"}, {}};
    const std::int64_t now = now_secs();
    for (const auto& r : *rows) {
      table.rows.push_back({std::to_string(r.id), shown(r.from_id), age_text(r.created_at, now),
                            shown_cut(r.body, kCellChars)});
    }
    return print(render_table(table), kExitOk);
  }
  std::string out;
  for (const auto& r : *rows) {
    out += json_line(
        {{"id", r.id}, {"from_id", r.from_id}, {"body", r.body}, {"created_at", r.created_at}});
  }
  return print(out, kExitOk);
}

// Alarms as "kest alarms" lists them; "at" is the target time as a pulse
// names it (a repeating alarm's next one), and what "unalarm --at" takes. A
// repeating alarm also shows its rule ("repeat", what "unalarm --rule"
// takes); a one-shot alarm's line is as it always was.
std::string alarm_listing(const std::vector<AlarmEntry>& alarms, bool json) {
  if (wants_table(json)) {
    const bool repeats =
        std::ranges::any_of(alarms, [](const AlarmEntry& a) { return a.repeat.has_value(); });
    Table table{repeats ? std::vector<std::string>{"AT", "REPEAT", "MESSAGE"}
                        : std::vector<std::string>{"AT", "MESSAGE"},
                {}};
    for (const auto& a : alarms) {
      std::vector<std::string> row{local_iso_time(a.epoch)};
      if (repeats) row.push_back(shown_cut(a.repeat.value_or(""), kCellChars));
      row.push_back(shown_cut(a.message, kCellChars));
      table.rows.push_back(std::move(row));
    }
    return render_table(table);
  }
  std::string out;
  for (const auto& a : alarms) {
    nlohmann::ordered_json line{
        {"epoch", a.epoch}, {"at", local_iso_time(a.epoch)}, {"message", a.message}};
    if (a.repeat) line["repeat"] = *a.repeat;
    out += json_line(line);
  }
  return out;
}

// The loop's own loader, so what is listed is what the loop would fire.
int cmd_alarms(const std::string& agent, bool json) {
  check_id("AGENT", agent);
  if (home_unusable("kest alarms")) return kExitFailed;
  // Reading takes no lock and makes no folder: looking leaves no trace.
  return print(alarm_listing(load_alarms(alarm_path_as_found(agent)).entries, json), kExitOk);
}

struct UnalarmArgs {
  std::string agent;
  std::optional<std::string> at, text, rule;
  bool all = false, json = false;
};

// Cancels by what "kest alarms" shows, never by a position that another
// writer may shift between the look and the cancel.
int cmd_unalarm(const UnalarmArgs& a) {
  check_id("AGENT", a.agent);
  if (a.all == (a.at || a.text || a.rule)) {
    throw UsageError{a.all ? "--all cancels every alarm: give it without --at, --text and --rule"
                           : "say which alarms to cancel: --at WHEN, --text TEXT, --rule RULE "
                             "(more than one: the alarms that match each), or --all"};
  }
  std::optional<std::int64_t> at;
  if (a.at) {
    auto epoch = parse_when(*a.at, now_secs());
    if (!epoch) throw UsageError{"--at \"" + shown(*a.at) + "\": " + epoch.error()};
    at = *epoch;
  }
  // Compared as rules, so "every 900s" names the alarm listed as "every 15m".
  std::optional<Recurrence> rule;
  if (a.rule) {
    auto parsed = parse_rule_text(*a.rule);
    if (!parsed) throw UsageError{"--rule \"" + shown(*a.rule) + "\": " + parsed.error()};
    rule = *parsed;
  }
  const auto rule_matches = [&rule](const AlarmEntry& e) {
    if (!rule) return true;
    if (!e.repeat) return false;
    const auto own = parse_rule_text(*e.repeat);
    return own && *own == *rule;
  };
  if (home_unusable("kest unalarm")) return kExitFailed;
  const std::string quoted = "\"" + shown(a.agent) + "\"";
  // Asked first, so that cancelling nothing creates nothing, not even a lock.
  if (!fs::exists(alarm_path_as_found(a.agent))) {
    std::fprintf(stderr, "kest unalarm: nothing to cancel: %s has no alarms\n", quoted.c_str());
    return kExitFailed;
  }
  auto removed = remove_alarms(a.agent, [&](const AlarmEntry& e) {
    return a.all ||
           ((!at || e.epoch == *at) && (!a.text || e.message == *a.text) && rule_matches(e));
  });
  if (!removed) {
    std::fprintf(stderr, "kest unalarm: nothing cancelled: %s\n", removed.error().c_str());
    return kExitFailed;
  }
  if (removed->empty()) {
    std::fprintf(stderr, "kest unalarm: nothing to cancel: no alarm of %s matches\n",
                 quoted.c_str());
    return kExitFailed;
  }
  return print(alarm_listing(*removed, a.json), kExitOk);
}

// A destructive command goes on with --yes, or once a person at a terminal
// says yes to `question`. Without a terminal to ask on, --yes is required.
void require_yes_possible(const char* command, bool yes) {
  if (!yes && !stdin_is_terminal()) {
    throw UsageError{std::string(command) +
                     " cannot be undone: add --yes (standard input is not a terminal to ask on)"};
  }
}

bool confirmed(bool yes, const std::string& question) {
  if (yes) return true;
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// "1 waiting message", "3 waiting messages".
std::string messages(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " waiting message" : " waiting messages");
}

int cmd_purge(const std::string& agent, bool yes) {
  check_id("AGENT", agent);
  require_yes_possible("purge", yes);
  if (home_unusable("kest purge")) return kExitFailed;
  const std::string quoted = "\"" + shown(agent) + "\"";
  const auto nothing = [&] {
    std::fprintf(stderr, "kest purge: nothing to purge: no message waits for %s\n", quoted.c_str());
    return kExitFailed;
  };
  // No spool, nothing waits: made for nobody.
  if (agent_dir_missing(agent) || !fs::exists(spool_file(agent, kestery_dir()))) return nothing();
  auto waiting = waiting_summary(agent, kestery_dir());
  if (!waiting) {
    std::fprintf(stderr, "kest purge: %s\n", waiting.error().text().c_str());
    return kExitFailed;
  }
  if (waiting->count == 0) return nothing();
  if (!confirmed(yes, "kest purge: drop the " + messages(waiting->count) + " of " + quoted + "?")) {
    std::fputs("kest purge: nothing dropped\n", stderr);
    return kExitFailed;
  }
  auto dropped = purge_waiting(agent, kestery_dir());
  if (!dropped) {
    std::fprintf(stderr, "kest purge: nothing dropped: %s\n", dropped.error().text().c_str());
    return kExitFailed;
  }
  // A listener took them all meanwhile.
  if (*dropped == 0) return nothing();
  return print("purged " + messages(*dropped) + " of " + quoted + "\n", kExitOk);
}

int cmd_forget(const std::string& agent, bool yes) {
  check_id("AGENT", agent);
  require_yes_possible("forget", yes);
  if (home_unusable("kest forget")) return kExitFailed;
  const std::string quoted = "\"" + shown(agent) + "\"";
  const auto found = agent_belongings(agent);
  if (found.empty()) {
    std::fprintf(stderr, "kest forget: nothing to forget: the home holds nothing of %s\n",
                 quoted.c_str());
    return kExitFailed;
  }
  const auto refuse_running = [&](std::uint32_t pid) {
    std::fprintf(stderr,
                 "kest forget: the listener of %s runs (pid %u); end it first with \"kest stop "
                 "%s --wait\"\n",
                 quoted.c_str(), static_cast<unsigned>(pid), shown(agent).c_str());
    return kExitFailed;
  };
  if (const auto pid = running_listener(agent)) return refuse_running(*pid);
  std::string question = "kest forget: remove, for good,";
  for (std::size_t i = 0; i < found.size(); ++i) {
    question += (i == 0 ? " the " : i + 1 == found.size() ? " and the " : ", the ") + found[i];
  }
  if (!confirmed(yes, question + "?")) {
    std::fputs("kest forget: nothing removed\n", stderr);
    return kExitFailed;
  }
  auto removed = forget_agent(agent);
  if (!removed) {
    if (removed.error().why == ForgetRefusal::Why::listener_runs) {
      if (const auto pid = running_listener(agent)) return refuse_running(*pid);
    }
    if (removed.error().why == ForgetRefusal::Why::nothing) {
      std::fprintf(stderr, "kest forget: nothing to forget: the home holds nothing of %s\n",
                   quoted.c_str());
    } else {
      std::fprintf(stderr, "kest forget: %s\n", removed.error().text.c_str());
    }
    return kExitFailed;
  }
  std::string out;
  for (const auto& what : *removed) out += "removed the " + shown(what) + "\n";
  return print(out, kExitOk);
}

// The home in use, made absolute: what a script puts before "/kestery". It
// is looked up, not made; a home that cannot be found at all is fatal.
int cmd_home() {
  const fs::path home = home_as_found();
  std::error_code ec;
  const fs::path shown_path = fs::absolute(home, ec);
  return print(path_text(ec ? home : shown_path) + "\n", kExitOk);
}

// Ends the listener the way its host does, by deleting its ready file, and
// with a wait, stays until its process has ended.
int cmd_stop(const std::string& name, const std::optional<std::string>& wait) {
  check_id("NAME", name);
  std::optional<std::uint64_t> wait_secs;
  if (wait) wait_secs = decimal_option("--wait", *wait, 0, kStopWaitMaxSecs);
  if (home_unusable("kest stop")) return kExitFailed;
  const std::string quoted = "\"" + shown(name) + "\"";
  // Asked first, so that stopping nobody creates and deletes nothing: a
  // killed listener's leftover ready file stays for the next one to take
  // over.
  const auto pid = running_listener(name);
  if (!pid) {
    std::fprintf(stderr, "kest stop: no listener of %s is running\n", quoted.c_str());
    return kExitFailed;
  }
  if (auto asked = request_stop(name); !asked) {
    std::fprintf(stderr, "kest stop: %s\n", asked.error().c_str());
    return kExitFailed;
  }
  if (!wait_secs) return kExitOk;
  const bool gone =
      wait_until_gone([&] { return !is_process_alive(*pid); }, std::chrono::seconds(*wait_secs),
                      std::chrono::milliseconds(50), real_wait_clock());
  if (gone) return kExitOk;
  std::fprintf(stderr,
               "kest stop: the listener of %s (pid %u) is still running after %llu s; it was "
               "asked to end and does so at its next tick unless it is stuck\n",
               quoted.c_str(), static_cast<unsigned>(*pid),
               static_cast<unsigned long long>(*wait_secs));
  return kExitFailed;
}

// JSON null for an absent value.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string listener_cell(const AgentOverview& a) {
  switch (a.listener) {
    case ListenerState::live:
      return "live, pid " + std::to_string(a.live_pid.value_or(0)) +
             (a.row ? " at " + shown(a.row->address) : "");
    case ListenerState::gone:
      return "gone (pid " + std::to_string(a.row ? a.row->pid : 0) + ")";
    case ListenerState::none:
      break;
  }
  return "none";
}

int cmd_agents(bool live_only, bool json) {
  if (home_unusable("kest agents")) return kExitFailed;
  auto agents = agent_overview();
  if (!agents) {
    std::fprintf(stderr, "kest agents: %s\n", agents.error().c_str());
    return kExitFailed;
  }
  // A killed listener keeps its row until a listener of its name starts.
  std::erase_if(*agents, [&](const AgentOverview& a) {
    return live_only && a.listener != ListenerState::live;
  });
  const std::int64_t now = now_secs();
  if (wants_table(json)) {
    Table table{{"AGENT", "LISTENER", "WAITING", "OLDEST", "ALARMS", "NEXT ALARM"}, {}};
    for (const auto& a : *agents) {
      table.rows.push_back(
          {shown(a.id), listener_cell(a), std::to_string(a.waiting.count),
           a.waiting.oldest_created_at ? age_text(*a.waiting.oldest_created_at, now) : "-",
           std::to_string(a.alarms), a.next_alarm ? local_iso_time(*a.next_alarm) : "-"});
    }
    return print(render_table(table), kExitOk);
  }
  std::string out;
  for (const auto& a : *agents) {
    // The first five keys as the registry has them (null without a row;
    // a listener not yet registered shows its pid).
    nlohmann::ordered_json pid = nullptr;
    if (a.row) {
      pid = a.row->pid;
    } else if (a.live_pid) {
      pid = *a.live_pid;
    }
    out += json_line(
        {{"id", a.id},
         {"address", a.row ? nlohmann::ordered_json(a.row->address) : nullptr},
         {"pid", pid},
         {"started", a.row ? nlohmann::ordered_json(a.row->started) : nullptr},
         {"alive", a.listener == ListenerState::live},
         {"listener", listener_name(a.listener)},
         {"waiting", a.waiting.count},
         {"oldest_created_at", or_null(a.waiting.oldest_created_at)},
         {"alarms", a.alarms},
         {"next_alarm_epoch", or_null(a.next_alarm)},
         {"next_alarm_at",
          a.next_alarm ? nlohmann::ordered_json(local_iso_time(*a.next_alarm)) : nullptr}});
  }
  return print(out, kExitOk);
}

// The names of the commands, for messages that list them.
std::string command_names(const CLI::App& app) {
  std::string names;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  return names;
}

// The command `name` names, or a usage error listing the commands. CLI11
// itself would only say that a command is required.
const CLI::App* find_command(const CLI::App& app, const std::string& name) {
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (command->check_name(name)) return command;
  }
  throw UsageError{"unknown command \"" + shown(name) + "\" (the commands: " + command_names(app) +
                   ")"};
}

// "-5" is a number (a WHEN in Unix seconds), which CLI11 takes as a
// positional argument; any other argument starting with "-" is an option.
bool is_option_like(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

[[noreturn]] void unknown_option(const CLI::App& scope, const std::string& arg) {
  std::string options;
  for (const CLI::Option* option : scope.get_options()) {
    if (!option->nonpositional()) continue;
    options += (options.empty() ? "" : ", ") + option->get_name(false, true);
  }
  const std::string owner = scope.get_parent() ? scope.get_name() : "kest";
  throw UsageError{"unknown option \"" + shown(arg) +
                   "\" (put \"--\" before a text that starts with \"-\"; the options of " + owner +
                   ": " + options + ")"};
}

// Refuses what CLI11 would misread or explain badly, before it parses. It
// takes an argument such as "-hello" in an option's place for the grouped
// flags -h -e -l -l -o, and the -h then prints help and exits 0 with nothing
// sent: a message starting with "-h" would be lost without a word. Any other
// unknown option it reports as "not expected", or as a missing MESSAGE, with
// no hint that a text starting with "-" belongs after "--". And with no
// command at all it does not list the commands.
void precheck(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* command = nullptr;
  bool asks_help = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return;
    if (is_option_like(arg)) {
      const CLI::App& scope = command ? *command : app;
      const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
      const CLI::Option* option = scope.get_option_no_throw(arg.substr(0, equals));
      if (option == nullptr) unknown_option(scope, arg);
      asks_help = asks_help || arg == "-h" || arg == "--help" || arg == "--version";
      // The next argument is this option's value, whatever it looks like;
      // an option whose value may be left out ("--wait") takes no option.
      const bool value_optional = option->get_expected_min() == 0;
      const bool next_is_option = i + 1 < args.size() && is_option_like(args[i + 1]);
      if (equals == std::string::npos && option->get_type_size_max() > 0 &&
          !(value_optional && next_is_option)) {
        ++i;
      }
    } else if (!command) {
      command = find_command(app, arg);
    }
  }
  if (!command && !asks_help) {
    throw UsageError{"a command is required (the commands: " + command_names(app) +
                     "; \"kest help COMMAND\" tells more)"};
  }
}

// What "kest help [COMMAND]" prints: the same text as "kest [COMMAND] --help".
// App::help() itself would describe the selected command, "help".
std::string help_text(const CLI::App& app, const std::optional<std::string>& topic) {
  if (!topic) return app.get_formatter()->make_help(&app, "kest", CLI::AppFormatMode::Normal);
  const CLI::App* command = find_command(app, *topic);
  return command->get_formatter()->make_help(command, "kest " + command->get_name(),
                                             CLI::AppFormatMode::Normal);
}

// A command of kest: made on the app with its options and help texts, and
// run once the command line has chosen it (the options then hold its values).
struct Command {
  const CLI::App* chosen;
  std::function<int()> run;
};

Command poll_command(CLI::App& app) {
  auto a = std::make_shared<PollArgs>();
  auto* cmd = app.add_subcommand("poll", "Run the listener of agent NAME until it ends");
  cmd->add_option("NAME", a->params.name, "Agent id")->required();
  cmd->add_option("MODE", a->params.mode, "Mode label recorded in status and info.json")
      ->capture_default_str();
  cmd->add_flag("--live", a->params.live, "Run in the live state (records the working directory)");
  cmd->add_flag("--psyche", a->params.psyche, "Run in the psyche state (wins over --live)");
  cmd->add_flag("--force", a->params.force, "Skip the duplicate check and start afresh");
  cmd->add_flag("--once", a->params.once, "Return after the first delivery");
  a->poll_ms = std::to_string(a->params.poll_ms);
  cmd->add_option("--poll-ms", a->poll_ms, "Longest single wait in milliseconds (1 to 86400000)")
      ->capture_default_str()
      ->type_name("UINT");
  cmd->add_option("--pulse-after", a->pulse_after,
                  "End with PULSE_TRIGGER this many seconds after start-up (0: on the first "
                  "tick)")
      ->type_name("UINT");
  cmd->add_option("--session-id", a->params.session_id, "Host session id to record");
  return {cmd, [a] { return cmd_poll(*a); }};
}

Command send_command(CLI::App& app) {
  auto a = std::make_shared<SendArgs>();
  auto* cmd = app.add_subcommand("send", "Send a message to agent TO");
  cmd->add_option("TO", a->to, "Receiving agent id")->required();
  cmd->add_option("BODY", a->body, "Message text; omitted or \"-\" reads standard input");
  cmd->add_option("--from", a->from, "Sending agent id (reply address)");
  cmd->add_flag("-v,--verbose", a->verbose,
                "Say on standard error whether the message reached a listener or waits in "
                "the spool");
  return {cmd, [a] { return cmd_send(*a); }};
}

Command alarm_command(CLI::App& app) {
  auto a = std::make_shared<AlarmArgs>();
  auto* cmd = app.add_subcommand("alarm", "Set an alarm for AGENT, once or repeating");
  cmd->add_option("AGENT", a->agent, "Agent id")->required();
  cmd->add_option("WHEN", a->when,
                  "Unix seconds, a delay \"+N[s|m|h|d]\", or YYYY-MM-DDTHH:MM:SS[offset]; left "
                  "out for a repeating alarm")
      ->allow_extra_args(false);
  cmd->add_option("MESSAGE", a->message, "Text delivered when the alarm fires");
  cmd->add_option("--every", a->every,
                  "Repeat every N[s|m|h|d] (1s to 36500d) from the first time on")
      ->type_name("DURATION");
  cmd->add_option("--at-time", a->at_time, "Repeat at this local time of day")
      ->type_name("HH:MM[:SS]");
  cmd->add_option("--days", a->days, "With --at-time: only on these days (mon,tue,...,sun)")
      ->type_name("DAYS");
  cmd->add_option("--first", a->first,
                  "The first time of a repeating alarm, a WHEN (default: one period from now, "
                  "or the next matching local time)")
      ->type_name("WHEN");
  cmd->footer(
      "A repeating alarm: kest alarm AGENT --every DURATION MESSAGE, or kest alarm AGENT --at-time "
      "HH:MM[:SS] [--days mon,tue,...] MESSAGE. Each fire delivers one pulse and sets the next "
      "time; periods missed while no listener ran give one pulse, for the latest of them. A "
      "local time that a clock change skips gives no pulse that day; one it shows twice gives "
      "one.");
  return {cmd, [a] { return cmd_alarm(*a); }};
}

constexpr const char* kJsonHelp =
    "JSON lines, as when standard output is not a terminal (a table is shown on a terminal)";

Command peek_command(CLI::App& app) {
  struct Args {
    std::string agent;
    bool json = false;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("peek", "List the undelivered messages of AGENT");
  cmd->add_option("AGENT", a->agent, "Agent id")->required();
  cmd->add_flag("--json", a->json, kJsonHelp);
  return {cmd, [a] { return cmd_peek(a->agent, a->json); }};
}

Command alarms_command(CLI::App& app) {
  struct Args {
    std::string agent;
    bool json = false;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("alarms", "List the pending alarms of AGENT");
  cmd->add_option("AGENT", a->agent, "Agent id")->required();
  cmd->add_flag("--json", a->json, kJsonHelp);
  return {cmd, [a] { return cmd_alarms(a->agent, a->json); }};
}

Command unalarm_command(CLI::App& app) {
  auto a = std::make_shared<UnalarmArgs>();
  auto* cmd = app.add_subcommand(
      "unalarm", "Cancel alarms of AGENT chosen by time, text, rule, or all; lists them");
  cmd->add_option("AGENT", a->agent, "Agent id")->required();
  cmd->add_option("--at", a->at,
                  "The alarms due at WHEN (the forms of \"kest alarm\", or \"at\" as \"kest "
                  "alarms\" shows it)")
      ->type_name("WHEN");
  cmd->add_option("--text", a->text, "The alarms whose message is exactly TEXT")->type_name("TEXT");
  cmd->add_option("--rule", a->rule,
                  "The repeating alarms with that rule, as \"kest alarms\" shows it (\"every "
                  "15m\", \"at 09:00:00 on mon,fri\")")
      ->type_name("RULE");
  cmd->add_flag("--all", a->all, "Every alarm of AGENT");
  cmd->add_flag("--json", a->json, kJsonHelp);
  return {cmd, [a] { return cmd_unalarm(*a); }};
}

Command purge_command(CLI::App& app) {
  struct Args {
    std::string agent;
    bool yes = false;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand(
      "purge",
      "Drop the waiting messages of AGENT (not those a listener is handing out); says how many");
  cmd->add_option("AGENT", a->agent, "Agent id")->required();
  cmd->add_flag("-y,--yes", a->yes, "Do not ask (needed when standard input is not a terminal)");
  return {cmd, [a] { return cmd_purge(a->agent, a->yes); }};
}

Command forget_command(CLI::App& app) {
  struct Args {
    std::string agent;
    bool yes = false;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("forget",
                                 "Remove everything of AGENT (folder, spool, alarms, registry "
                                 "row); refused while its listener runs");
  cmd->add_option("AGENT", a->agent, "Agent id")->required();
  cmd->add_flag("-y,--yes", a->yes, "Do not ask (needed when standard input is not a terminal)");
  return {cmd, [a] { return cmd_forget(a->agent, a->yes); }};
}

Command stop_command(CLI::App& app) {
  struct Args {
    std::string name;
    std::optional<std::string> wait;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand(
      "stop",
      "End the running listener of agent NAME (deletes its ready file; it prints "
      "TERMINATED)");
  cmd->add_option("NAME", a->name, "Agent id")->required();
  cmd->add_option("--wait", a->wait,
                  "Wait until the listener's process has ended, at most SECONDS (0 to " +
                      std::to_string(kStopWaitMaxSecs) + "); exit 1 if it has not")
      ->expected(0, 1)
      ->default_str(std::to_string(kStopWaitDefaultSecs))
      ->type_name("SECONDS");
  return {cmd, [a] { return cmd_stop(a->name, a->wait); }};
}

Command agents_command(CLI::App& app) {
  struct Args {
    bool live = false, json = false;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand(
      "agents",
      "List every agent the home knows: its listener (live, gone or none), waiting messages "
      "and pending alarms");
  cmd->add_flag("--live", a->live, "Only the agents whose listener runs");
  cmd->add_flag("--json", a->json, kJsonHelp);
  return {cmd, [a] { return cmd_agents(a->live, a->json); }};
}

Command home_command(CLI::App& app) {
  return {app.add_subcommand("home", "Print the home folder in use (QEL_HOME or the default)"),
          [] { return cmd_home(); }};
}

Command help_command(CLI::App& app) {
  auto topic = std::make_shared<std::optional<std::string>>();
  auto* cmd = app.add_subcommand("help", "Show what COMMAND does, or list the commands");
  cmd->add_option("COMMAND", *topic, "A command's name");
  return {cmd, [&app, topic] { return print(help_text(app, *topic), kExitOk); }};
}

// Parses `args` into the options the commands declared on `app`. Returns the
// exit code when that already ended the run: help or version text printed,
// or a usage error reported.
std::optional<int> parse(CLI::App& app, const std::vector<std::string>& args) {
  precheck(app, args);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::Success& e) {
    // Help and version text, written and checked like any other output.
    std::ostringstream out;
    const int code = app.exit(e, out, std::cerr);
    return print(out.str(), code);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kest: %s (see --help)\n", e.what());
    return kExitUsage;
  }
  return std::nullopt;
}

// `args` holds the program's name first, as argv does.
int run(const std::vector<std::string>& args) {
  CLI::App app{"kest: the agent program of the qel messaging plug-in", "kest"};
  app.set_version_flag("--version", std::string(kVersionText));
  app.require_subcommand(1);
  // In the order the help text lists them.
  const Command commands[] = {poll_command(app),   stop_command(app),    send_command(app),
                              alarm_command(app),  unalarm_command(app), peek_command(app),
                              alarms_command(app), purge_command(app),   agents_command(app),
                              forget_command(app), home_command(app),    help_command(app)};
  if (const auto ended = parse(app, args)) return *ended;
  for (const Command& command : commands) {
    if (*command.chosen) return command.run();
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // execve may start a program with no arguments at all, not even its name
  // (Linux before 5.18 allowed it); CLI11 would throw std::length_error.
  if (argc < 1) {
    std::fputs("kest: no arguments, not even the program's name\n", stderr);
    return kExitUsage;
  }
  if (!guard_standard_streams()) return kExitFatal;
  ignore_broken_pipe();
  int code;
  try {
    // Not argv itself: on Windows it holds the arguments in the ANSI code
    // page, where an agent id like "日本" turns into "??".
    code = run(utf8_arguments(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kest: %s\n", e.text.c_str());
    code = kExitUsage;
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    code = kExitFatal;
  }
  // Everything above writes through print(); whatever the C library may
  // still hold for standard output must arrive too.
  if (std::fflush(stdout) != 0) {
    report_write_failure(std::strerror(errno));
    if (code == kExitOk) code = kExitFatal;
  }
  std::fflush(stderr);
  return code;
}
