/*
 * Reads and writes an agent's info.json record and makes the timestamps and session ids that go
 * into it. parse_info turns text into an InfoJson or names the first field that fails, and
 * serialize_info turns it back in a fixed field order. mark_busy and read_info_pid need a record
 * that parses whole, while the project history is read and extended on the JSON document itself.
 * write_start_record raises a fatal error when it cannot write; update_project_history and
 * mark_busy give up silently.
 */
#include "common/identity.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/fatal.h"
#include "common/fileio.h"
#include "common/json_text.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/text.h"

namespace qel {

namespace {

using Json = nlohmann::json;
using Reason = std::unexpected<std::string>;

constexpr std::string_view kPidReason = "data did not match any variant of untagged enum PidValue";

// Indexed by the enumerator's value, in declaration order.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// Only an integer written without a sign and without a fraction or exponent
// fits: the parser keeps every signed literal ("-0" too) as a signed integer
// and every decimal point or exponent as a float.
std::optional<std::uint32_t> as_u32(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  // Compared in 64 bits before narrowing: 4294967296 would otherwise turn into 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::string invalid_type(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected);
}

// The text as one JSON object. The parser keeps only one value of a repeated
// key, so the top-level keys are counted while parsing.
std::expected<Json, std::string> parse_object(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  auto note_key = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is a key of the outermost object. Keys repeated inside nested objects are not looked
    // for, and only the first repeated key is reported.
    if (event == Json::parse_event_t::key && depth == 1 && !repeated) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) repeated = std::move(key);
    }
    // Returning false would make the parser drop the element from the document.
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text, note_key);
  } catch (const Json::exception& e) {
    return Reason(e.what());
  }
  if (repeated) return Reason("duplicate field `" + *repeated + "`");
  if (!doc.is_object()) return Reason("invalid type: expected an object");
  return doc;
}

const Json* member(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> required_text(const Json& doc, const char* key) {
  const Json* v = member(doc, key);
  if (v == nullptr) return Reason("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return Reason(invalid_type(key, "a string"));
  return v->get<std::string>();
}

// Missing and null both mean absent.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& doc,
                                                                     const char* key) {
  const Json* v = member(doc, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Reason(invalid_type(key, "a string or null"));
  return v->get<std::string>();
}

// The number form is tried first, so digits in a string stay text.
std::expected<PidValue, std::string> read_pid(const Json& doc) {
  const Json* v = member(doc, "pid");
  if (v == nullptr) return Reason("missing field `pid`");
  if (auto n = as_u32(*v)) return PidValue(*n);
  // Any text is accepted as a pid, not just the "BUSY" that mark_busy writes. Negative numbers,
  // fractions, null and numbers above 32 bits end in the reason below.
  if (v->is_string()) return PidValue(v->get<std::string>());
  return Reason(std::string(kPidReason));
}

std::expected<PerchState, std::string> read_state(const Json& doc) {
  const Json* v = member(doc, "state");
  if (v == nullptr) return Reason("missing field `state`");
  if (!v->is_string()) return Reason(invalid_type("state", "a string"));
  const auto text = v->get<std::string>();
  if (auto s = parse_perch_state(text)) return *s;
  return Reason("unknown variant `" + text + "` for `state`");
}

std::expected<std::optional<std::uint32_t>, std::string> read_parent_pid(const Json& doc) {
  const Json* v = member(doc, "parent_pid");
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>();
  if (auto n = as_u32(*v)) return *n;
  return Reason(invalid_type("parent_pid", "an integer from 0 to 4294967295 or null"));
}

std::expected<std::vector<std::string>, std::string> read_history(const Json& doc) {
  const Json* v = member(doc, "project_history");
  // A missing history means no projects, but null is refused here, unlike in the optional fields.
  if (v == nullptr) return std::vector<std::string>();
  if (!v->is_array()) return Reason(invalid_type("project_history", "an array of strings"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return Reason(invalid_type("project_history", "an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::string_view to_string(PerchState s) {
  // The table must stay in step with the enum: a new enumerator needs its name at the same
  // position, since parse_perch_state casts the index back.
  return kStateNames[static_cast<std::size_t>(s)];
}

std::optional<PerchState> parse_perch_state(std::string_view s) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == s) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

std::string_view pt_zone_label(int utc_offset_secs) {
  // The label depends on the offset alone: -28800 is eight hours behind UTC and -25200 is seven.
  if (utc_offset_secs == -28800) return "PST";
  if (utc_offset_secs == -25200) return "PDT";
  return "PT";
}

std::string pt_timestamp_at(std::int64_t epoch_secs) {
  const auto lt = local_time(epoch_secs);
  // Only an instant far outside any calendar lacks a date; keep it visible.
  if (!lt) return "@" + std::to_string(epoch_secs) + " PT";
  char buf[64];
  // With a four-digit year the date and time fill exactly 19 characters, the part
  // pt_timestamp_epoch cuts out again. A change of layout must be made in both.
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d ",
                static_cast<long long>(lt->year), lt->month, lt->day, lt->hour, lt->minute,
                lt->second);
  return buf + std::string(pt_zone_label(lt->utc_offset_secs));
}

// Inverse of pt_timestamp_at. The scan is lenient about blanks and missing zeros, so it only
// provides a guess; writing each candidate back and comparing the whole text is what decides.
std::optional<std::int64_t> pt_timestamp_epoch(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // sscanf needs a terminated string, which a string_view does not promise. Cutting at 19 is fine
  // for shorter text too; the size test then refuses it.
  const std::string copy(text.substr(0, 19));
  if (text.size() < 21 || std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day,
                                      &hour, &minute, &second) != 6) {
    return std::nullopt;
  }
  const auto guess = epoch_from_local(year, month, day, hour, minute, second);
  if (!guess) return std::nullopt;
  // The same wall time an hour apart is the other reading of a repeated hour;
  // only a candidate that writes back to the same text (label included) counts.
  std::optional<std::int64_t> found;
  // When clocks go back, 01:30:00 occurs twice, once as PDT and 3600 seconds later as PST. If the
  // guess is the PST instant but the text says PDT, only the shift of -3600 writes back the same
  // text. Where both readings carry the same label, the later instant wins.
  for (const std::int64_t shift : {-3600, 0, 3600}) {
    const std::int64_t at = *guess + shift;
    if (pt_timestamp_at(at) == text && (!found || at > *found)) found = at;
  }
  return found;
}

std::string pt_timestamp() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return pt_timestamp_at(now.time_since_epoch().count());
}

std::string fallback_session_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch", "time is before 1970-01-01");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(ns) + "-" + std::to_string(current_pid());
}

// Stamps the record with the current time. parent_id, agent_id and project_history are not set
// here and keep the defaults of InfoJson.
InfoJson new_info(std::string kest_id, std::string mode, std::uint32_t pid, std::string session_id,
                  PerchState state, std::optional<std::uint32_t> parent_pid,
                  std::optional<std::string> cwd) {
  InfoJson info;
  info.kest_id = std::move(kest_id);
  info.started = pt_timestamp();
  info.mode = std::move(mode);
  info.pid = pid;
  info.session_id = std::move(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

// Keys not named here are ignored, so parsing and serializing again keeps only the fields of
// InfoJson.
std::expected<InfoJson, std::string> parse_info(std::string_view json_text) {
  auto doc = parse_object(json_text);
  if (!doc) return Reason(doc.error());
  InfoJson info;
  std::string error;
  // Keeps the first failure; later fields are still looked at but not stored.
  auto take = [&error](auto result, auto& field) {
    // An empty error string means no failure so far, so every reader must give a non-empty reason.
    // The order of the calls below decides which of several bad fields is reported.
    if (!error.empty()) return;
    if (result) {
      field = std::move(*result);
    } else {
      error = std::move(result.error());
    }
  };
  take(required_text(*doc, "kest_id"), info.kest_id);
  take(required_text(*doc, "started"), info.started);
  take(required_text(*doc, "mode"), info.mode);
  take(read_pid(*doc), info.pid);
  take(required_text(*doc, "session_id"), info.session_id);
  take(read_state(*doc), info.state);
  take(read_parent_pid(*doc), info.parent_pid);
  take(optional_text(*doc, "parent_id"), info.parent_id);
  take(optional_text(*doc, "agent_id"), info.agent_id);
  take(optional_text(*doc, "cwd"), info.cwd);
  take(read_history(*doc), info.project_history);
  if (!error.empty()) return Reason(error);
  return info;
}

std::expected<std::string, std::string> serialize_info(const InfoJson& info) {
  // The ordered form keeps keys as inserted, so equal records give identical text. Absent optional
  // fields and an empty history are left out, which parse_info reads back as the same values.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kest_id"] = info.kest_id;
  j["started"] = info.started;
  j["mode"] = info.mode;
  // Writes a number or a string, whichever the variant holds, so that read_pid gets the same
  // alternative back.
  std::visit([&j](const auto& v) { j["pid"] = v; }, info.pid);
  j["session_id"] = info.session_id;
  j["state"] = to_string(info.state);
  if (info.parent_pid) j["parent_pid"] = *info.parent_pid;
  if (info.parent_id) j["parent_id"] = *info.parent_id;
  if (info.agent_id) j["agent_id"] = *info.agent_id;
  if (info.cwd) j["cwd"] = *info.cwd;
  if (!info.project_history.empty()) j["project_history"] = info.project_history;
  try {
    // Compact, non-ASCII written as it is; text that is not UTF-8 throws.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Reason(e.what());
  }
}

std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& agent_folder) {
  const auto text = read_file(agent_folder / "info.json");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const auto info = parse_info(*text);
  if (!info) return std::nullopt;
  // A pid held as text, such as "BUSY", gives no number.
  if (const auto* n = std::get_if<std::uint32_t>(&info->pid)) return *n;
  return std::nullopt;
}

// Bypasses parse_info on purpose of needing one field: a record with a missing or wrong field
// elsewhere still yields its history. Items that are not strings are skipped, and an unreadable
// file gives an empty list.
std::vector<std::string> recorded_project_history(const std::filesystem::path& info_file) {
  const auto text = read_file(info_file);
  if (!text || !is_valid_utf8(*text)) return {};
  const auto doc = parse_object(*text);
  if (!doc) return {};
  const Json* v = member(*doc, "project_history");
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Any history the caller put into info is replaced by the one on disk, which has to be read before
// write_file truncates the file.
void write_start_record(const std::filesystem::path& path, InfoJson info) {
  // The record this one replaces keeps the projects of earlier listeners;
  // update_project_history then adds this one's.
  info.project_history = recorded_project_history(path);
  auto text = serialize_info(info);
  if (!text) fatal("Failed to serialize info.json", text.error());
  if (auto w = write_file(path, *text); !w) fatal("Failed to write info.json", w.error());
}

// Edits the parsed document rather than an InfoJson, so keys that InfoJson does not know survive
// the rewrite.
void update_project_history(std::string_view id, const std::vector<std::string>& projects) {
  if (projects.empty()) return;
  const fs::path path = info_path(id);
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return;
  // A record nested too deeply to be written back whole is left untouched.
  bool pruned = false;
  auto doc = parse_json_text<nlohmann::ordered_json>(*text, &pruned);
  if (doc.is_discarded() || pruned || !doc.is_object()) return;

  std::set<std::string> seen;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (auto it = doc.find("project_history"); it != doc.end() && it->is_array()) {
    // Items that are not strings stay in the list but take no part in the duplicate check. A
    // missing history, or one that is not an array, is replaced by a new array.
    list = *it;
    for (const auto& v : *it) {
      if (v.is_string()) seen.insert(v.get<std::string>());
    }
  }
  bool changed = false;
  for (const auto& name : projects) {
    // insert reports whether the name was new, which also filters repeats within projects: a
    // history of a with projects a, b, b gains a single b.
    if (seen.insert(name).second) {
      list.push_back(name);
      changed = true;
    }
  }
  // With nothing new the file is not rewritten at all.
  if (!changed) return;
  doc["project_history"] = std::move(list);
  try {
    (void)write_file(path, doc.dump());
  } catch (const nlohmann::json::exception&) {
    // Serialisation failures are silent, like the write's.
  }
}

// Replaces the numeric pid with the text "BUSY", after which read_info_pid finds no pid in the
// record.
void mark_busy(const std::filesystem::path& path, std::uint32_t owner) {
  const auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return;
  auto info = parse_info(*text);
  if (!info) return;
  const auto* pid = std::get_if<std::uint32_t>(&info->pid);
  // Only a record that still carries the owner's number is changed. One that names another
  // process, or is already marked, stays as it is.
  if (pid == nullptr || *pid != owner) return;
  info->pid = std::string("BUSY");
  // Serialized before the file is opened for writing, so a failure here leaves the old record
  // intact.
  const auto out = serialize_info(*info);
  if (!out) return;
  (void)write_file(path, *out);
}

}  // namespace qel
