/*
 * Checks the agent record kept in info.json, from its text form to the helpers that fill and
 * update it. Most of the work is table driven: a case's text is parsed, and the result is compared
 * with an expected value, a rewritten text or an error. The parsing cases build on one small valid
 * record, and the file-based ones place such text on disk before calling the reader or the history
 * merge. Timestamps are checked under several time zones, since their label depends on the local
 * offset, and the fallback session id is checked for its shape.
 */
#include "common/identity.h"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>

#include "common/kestery.h"
#include "common/os.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// Compared in full by PidValueBoundaries, so even a small change of wording in the parser's error
// fails there.
constexpr std::string_view kPidReason = "data did not match any variant of untagged enum PidValue";

// The six required keys; `pid` is spliced in so the pid cases share one body.
std::string record_with_pid(std::string_view pid) {
  // The pid is raw JSON: 4120 makes a number, while a text pid must bring its own quotes. This
  // also lets a case insert an invalid value or broken UTF-8.
  return R"({"kest_id":"alpha","started":"2025-03-04 09:15:02 PST","mode":"msg","pid":)" +
         std::string(pid) + R"(,"session_id":"s-17","state":"live"})";
}
// Already compact and in declaration order, so it serves both as input and as expected output.
// Cases add keys by cutting off a brace: substr(1) drops the opening one, and taking size() - 1
// characters drops the closing one.
const std::string kMinimal = record_with_pid("4120");

// An InfoJson text read and written again: `out` is the re-serialised text,
// or nothing when the record must be rejected, for a reason that contains
// `reason`.
struct InfoCase {
  const char* label;
  std::string in;
  std::optional<std::string> out;
  // Accepted cases leave this out. A rejected case should fill it in, because an empty reason is
  // found in every error text.
  std::string reason = {};
};

// Key order and spacing of the input are free, and unknown keys are dropped on writing. A repeated
// top-level key is an error even when unknown, yet a repeat nested inside an unknown value passes.
TEST(InfoJson, ReadsStrictlyAndWritesCompactInDeclarationOrder) {
  // Every key stands in the order in which the writer emits it, so this text must come back byte
  // for byte.
  const std::string full =
      R"({"kest_id":"alpha","started":"2025-03-04 09:15:02 PST","mode":"msg","pid":4120,)"
      R"("session_id":"s-17","state":"working","parent_pid":3880,"parent_id":"p","agent_id":"a",)"
      R"("cwd":"C:/work/alpha","project_history":["one","two"]})";
  // Optional keys differ in how they treat null: parent_pid, parent_id, agent_id and cwd take it
  // as absent, but project_history rejects it and is left out only when empty. A parent_pid of 0
  // is a real value and is written. The number must fit 32 unsigned bits and be written as an
  // integer, so 4294967296 and 1.0 are both refused.
  const std::vector<InfoCase> cases = {
      {"six required keys", kMinimal, kMinimal},
      {"all eleven keys", full, full},
      {"keys out of order, spaces and an unknown key",
       R"( { "colour" : "red", "state":"live","session_id":"s-17","pid" : 4120,"mode":"msg",)"
       R"("started":"2025-03-04 09:15:02 PST", "kest_id":"alpha" } )"
       "\n",
       kMinimal},
      {"unknown key with a nested repeated key", R"({"x":{"a":1,"a":2},)" + kMinimal.substr(1),
       kMinimal},
      {"null optionals are absent",
       R"({"kest_id":"alpha","started":"2025-03-04 09:15:02 PST","mode":"msg","pid":4120,)"
       R"("session_id":"s-17","state":"live","parent_pid":null,"parent_id":null,)"
       R"("agent_id":null,"cwd":null})",
       kMinimal},
      {"empty project_history omitted",
       R"({"kest_id":"alpha","started":"2025-03-04 09:15:02 PST","mode":"msg","pid":4120,)"
       R"("session_id":"s-17","state":"live","project_history":[]})",
       kMinimal},
      {"parent_pid 0 kept", kMinimal.substr(0, kMinimal.size() - 1) + R"(,"parent_pid":0})",
       kMinimal.substr(0, kMinimal.size() - 1) + R"(,"parent_pid":0})"},
      {"non-ASCII raw, controls escaped",
       R"({"kest_id":"\u00e4\u732b\ud83d\ude00 \/\"\\\n\u001f","started":"","mode":"","pid":"BUSY",)"
       R"("session_id":"","state":"capsule"})",
       "{\"kest_id\":\"\xC3\xA4\xE7\x8C\xAB\xF0\x9F\x98\x80 /\\\"\\\\\\n\\u001f\",\"started\":\"\","
       "\"mode\":\"\",\"pid\":\"BUSY\",\"session_id\":\"\",\"state\":\"capsule\"}"},
      {"pid digits in a string are text", record_with_pid(R"("4120")"),
       record_with_pid(R"("4120")")},
      {"missing kest_id", R"({"started":"","mode":"","pid":1,"session_id":"","state":"live"})",
       std::nullopt, "missing field `kest_id`"},
      {"missing started", R"({"kest_id":"","mode":"","pid":1,"session_id":"","state":"live"})",
       std::nullopt, "missing field `started`"},
      {"missing mode", R"({"kest_id":"","started":"","pid":1,"session_id":"","state":"live"})",
       std::nullopt, "missing field `mode`"},
      {"missing pid", R"({"kest_id":"","started":"","mode":"","session_id":"","state":"live"})",
       std::nullopt, "missing field `pid`"},
      {"missing session_id", R"({"kest_id":"","started":"","mode":"","pid":1,"state":"live"})",
       std::nullopt, "missing field `session_id`"},
      {"missing state", R"({"kest_id":"","started":"","mode":"","pid":1,"session_id":""})",
       std::nullopt, "missing field `state`"},
      {"known key twice", R"({"kest_id":"beta",)" + kMinimal.substr(1), std::nullopt,
       "duplicate field `kest_id`"},
      {"unknown key twice", R"({"x":1,"x":2,)" + kMinimal.substr(1), std::nullopt,
       "duplicate field `x`"},
      {"null text field",
       R"({"kest_id":null,"started":"","mode":"","pid":1,"session_id":"","state":"live"})",
       std::nullopt, "invalid type for `kest_id`: expected a string"},
      {"number text field",
       R"({"kest_id":"","started":"","mode":7,"pid":1,"session_id":"","state":"live"})",
       std::nullopt, "invalid type for `mode`: expected a string"},
      {"state with capital",
       R"({"kest_id":"","started":"","mode":"","pid":1,"session_id":"",)"
       R"("state":"Live"})",
       std::nullopt, "unknown variant `Live` for `state`"},
      {"unknown state",
       R"({"kest_id":"","started":"","mode":"","pid":1,"session_id":"",)"
       R"("state":"sleeping"})",
       std::nullopt, "unknown variant `sleeping` for `state`"},
      {"state not a string",
       R"({"kest_id":"","started":"","mode":"","pid":1,"session_id":"",)"
       R"("state":2})",
       std::nullopt, "invalid type for `state`: expected a string"},
      {"parent_pid as string", kMinimal.substr(0, kMinimal.size() - 1) + R"(,"parent_pid":"3880"})",
       std::nullopt, "invalid type for `parent_pid`"},
      {"parent_pid negative", kMinimal.substr(0, kMinimal.size() - 1) + R"(,"parent_pid":-1})",
       std::nullopt, "invalid type for `parent_pid`"},
      {"parent_pid too big",
       kMinimal.substr(0, kMinimal.size() - 1) + R"(,"parent_pid":4294967296})", std::nullopt,
       "invalid type for `parent_pid`"},
      {"parent_pid fractional", kMinimal.substr(0, kMinimal.size() - 1) + R"(,"parent_pid":1.0})",
       std::nullopt, "invalid type for `parent_pid`"},
      {"cwd as number", kMinimal.substr(0, kMinimal.size() - 1) + R"(,"cwd":1})", std::nullopt,
       "invalid type for `cwd`: expected a string or null"},
      {"project_history null",
       kMinimal.substr(0, kMinimal.size() - 1) + R"(,"project_history":null})", std::nullopt,
       "invalid type for `project_history`"},
      {"project_history with a number",
       kMinimal.substr(0, kMinimal.size() - 1) + R"(,"project_history":["a",1]})", std::nullopt,
       "invalid type for `project_history`"},
      {"array instead of object", R"(["alpha"])", std::nullopt, "invalid type: expected an object"},
      {"not JSON", "kest_id=alpha", std::nullopt, "parse_error"},
      {"empty text", "", std::nullopt, "parse_error"},
      {"truncated", kMinimal.substr(0, kMinimal.size() / 2), std::nullopt, "parse_error"},
      {"trailing garbage", kMinimal + "x", std::nullopt, "parse_error"},
      {"two objects", kMinimal + kMinimal, std::nullopt, "parse_error"},
      {"invalid UTF-8 in a string", record_with_pid("\"\xC3\x28\""), std::nullopt, "parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto info = parse_info(c.in);
    // An ASSERT, because the lines below read either the error or the value depending on this
    // outcome. A mismatch ends the whole test, including the remaining cases.
    ASSERT_EQ(info.has_value(), c.out.has_value()) << (info ? "accepted" : info.error());
    if (!info) {
      // A substring is enough here, which leaves room for further detail around the reason, such
      // as the JSON parser's own message.
      EXPECT_NE(info.error().find(c.reason), std::string::npos) << info.error();
      continue;
    }
    const auto text = serialize_info(*info);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, *c.out);
    // Catches a writer that loses or alters a field in a way the parser would notice, beyond the
    // fixed text compared above.
    EXPECT_EQ(parse_info(*text), info) << "the written text reads back the same";
  }
}

// A pid is either an unsigned 32-bit integer or any text, the empty one included. 4294967295 is
// the largest number accepted and 4294967296 is one too many. The spelling counts as well: -0,
// 4120.0 and 4120e0 are refused although their values are whole numbers in range.
TEST(InfoJson, PidValueBoundaries) {
  struct Case {
    const char* pid;
    std::optional<PidValue> expect;  // nothing: rejected with the PidValue reason
  };
  const std::vector<Case> cases = {
      {"0", PidValue(0u)},
      {"4294967295", PidValue(4294967295u)},
      {R"("4120")", PidValue("4120")},
      {R"("BUSY")", PidValue("BUSY")},
      {R"("")", PidValue("")},
      {"4294967296", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.5", std::nullopt},
      {"4120.0", std::nullopt},
      {"4120e0", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"[4120]", std::nullopt},
      {R"({"n":4120})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    const auto info = parse_info(record_with_pid(c.pid));
    // Accepted pids must keep their kind: 4120 in quotes is expected back as text and is not
    // converted to a number.
    if (c.expect) {
      ASSERT_TRUE(info.has_value()) << info.error();
      EXPECT_EQ(info->pid, *c.expect);
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error(), kPidReason);
    }
  }
}

TEST(InfoJson, StateTextsRoundTrip) {
  for (const auto s :
       {PerchState::listener, PerchState::capsule, PerchState::live, PerchState::psyche,
        PerchState::spine, PerchState::touch, PerchState::working}) {
    SCOPED_TRACE(to_string(s));
    EXPECT_EQ(parse_perch_state(to_string(s)), s);
  }
  // The loop would still pass if both directions shared the same wrong spelling, so one text is
  // pinned here. The lines after it show that matching is case-sensitive and that an empty text
  // names no state.
  EXPECT_EQ(to_string(PerchState::working), "working");
  EXPECT_EQ(parse_perch_state("LISTENER"), std::nullopt);
  EXPECT_EQ(parse_perch_state(""), std::nullopt);
}

// The start-up record leaves parent_id, agent_id and the history unset, and the written text then
// omits those keys.
TEST(InfoJson, NewInfoWritesTheStartUpRecord) {
  const auto info =
      new_info("alpha", "msg", 4120, "s-17", PerchState::live, 3880, std::string("C:/work/alpha"));
  EXPECT_FALSE(info.parent_id || info.agent_id);
  EXPECT_TRUE(info.project_history.empty());
  // The zone of the machine is not fixed in this test, so PST, PDT and plain PT are all accepted.
  EXPECT_TRUE(
      std::regex_match(info.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]?T)")))
      << info.started;
  const auto text = serialize_info(info);
  ASSERT_TRUE(text.has_value());
  // The start time comes from the clock, so it is spliced into the expected text instead of being
  // written out.
  EXPECT_EQ(*text, R"({"kest_id":"alpha","started":")" + info.started +
                       R"(","mode":"msg","pid":4120,"session_id":"s-17","state":"live",)"
                       R"("parent_pid":3880,"cwd":"C:/work/alpha"})");
}

TEST(InfoJson, SerialiseRefusesTextThatIsNotUtf8) {
  auto info = new_info("alpha", "msg", 1, "s", PerchState::listener, std::nullopt, std::nullopt);
  // The byte FF can't occur in valid UTF-8. The failure has to come back as an empty result, not
  // as an exception or a damaged file.
  info.cwd = "C:/\xFF";
  EXPECT_FALSE(serialize_info(info).has_value());
}

// Only the exact offsets of -8 hours (-28800) and -7 hours (-25200) get a season letter. One
// second off, at -28799, already gives plain PT.
TEST(PtTimestamp, ZoneLabelByOffset) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {-28800, "PST"}, {-25200, "PDT"}, {0, "PT"}, {3600, "PT"}, {-28799, "PT"}, {-21600, "PT"}};
  for (const auto& [offset, label] : cases) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(pt_zone_label(offset), label);
  }
}

// The time shown is the local time of the zone in force, not a conversion to Pacific time: noon
// UTC reads 13:00:00 PT in Berlin. Across the spring change one second leads from 01:59:59 PST to
// 03:00:00 PDT.
TEST(PtTimestamp, LocalTimeWithPacificLabels) {
  if (on_windows() && !windows_test_zone()) GTEST_SKIP() << kNoTestZone;
  struct Case {
    const TestZone& zone;
    std::int64_t epoch;
    const char* expect;
  };
  // 2025-01-15 12:00:00 UTC and 2025-07-15 12:00:00 UTC.
  const std::vector<Case> cases = {
      {kLosAngelesZone, 1736942400, "2025-01-15 04:00:00 PST"},
      {kLosAngelesZone, 1752580800, "2025-07-15 05:00:00 PDT"},
      {kUtcZone, 1736942400, "2025-01-15 12:00:00 PT"},
      {kBerlinZone, 1736942400, "2025-01-15 13:00:00 PT"},
      {kLosAngelesZone, 0, "1969-12-31 16:00:00 PST"},
      // The spring change: the label follows the offset to the second.
      {kLosAngelesZone, 1741514399, "2025-03-09 01:59:59 PST"},
      {kLosAngelesZone, 1741514400, "2025-03-09 03:00:00 PDT"},
      {kKolkataZone, 1736942400, "2025-01-15 17:30:00 PT"},
      {kKolkataZone, 1752580800, "2025-07-15 17:30:00 PT"},
  };
  // Cases whose zone can't be put in force are skipped, so this flag keeps the test from passing
  // without having compared anything.
  bool ran = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone.tz) + " @" + std::to_string(c.epoch));
    InZone zone(c.zone);
    if (!zone.active()) continue;
    ran = true;
    EXPECT_EQ(pt_timestamp_at(c.epoch), c.expect);
  }
  EXPECT_TRUE(ran) << "no case for the zone in force";
  // The clock's own reading.
  const std::pair<const TestZone&, const char*> now_cases[] = {
      {kKolkataZone, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PT)"},
      {kLosAngelesZone, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]T)"},
  };
  for (const auto& [now_zone, pattern] : now_cases) {
    InZone zone(now_zone);
    if (!zone.active()) continue;
    // The current date decides between PST and PDT in Los Angeles, so that pattern allows both,
    // while Kolkata must give plain PT all year.
    const auto now = pt_timestamp();
    EXPECT_TRUE(std::regex_match(now, std::regex(pattern))) << now_zone.name << ": " << now;
  }
}

// Only a numeric pid is returned. A text pid gives nothing, even when it consists of digits, and
// the record must be valid as a whole: a stray byte after the closing brace is enough to lose a
// readable 4120.
TEST(InfoJson, ReadInfoPid) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nothing: no file
    std::optional<std::uint32_t> expect;
  };
  const std::vector<Case> cases = {
      {"number", record_with_pid("4120"), 4120u},
      {"zero", record_with_pid("0"), 0u},
      {"missing file", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"garbage", "\x01\x02not json", std::nullopt},
      {"BUSY", record_with_pid(R"("BUSY")"), std::nullopt},
      {"digits as text", record_with_pid(R"("4120")"), std::nullopt},
      {"rejected record", record_with_pid("-1"), std::nullopt},
      {"not UTF-8", record_with_pid("4120") + "\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.content) spit(dir.path() / "info.json", *c.content);
    EXPECT_EQ(read_info_pid(dir.path()), c.expect);
  }
  TempDir dir;
  // The name exists but can't be read as a file, which must count as no pid instead of raising an
  // error.
  fs::create_directory(dir.path() / "info.json");
  EXPECT_EQ(read_info_pid(dir.path()), std::nullopt) << "a folder named info.json";
}

// The merge works on the JSON object as it stands, not on a parsed InfoJson record, so unknown
// keys survive and the required ones may be missing. With ["b",7] stored and a, b given, b is
// already there and a is appended, giving ["b",7,"a"]. A name given twice is added once.
TEST(ProjectHistory, MergesAndKeepsEverythingElse) {
  struct Case {
    const char* label;
    std::string before;
    std::vector<std::string> projects;
    std::string after;  // "" = unchanged
  };
  const std::vector<Case> cases = {
      {"appends new names after existing ones, non-strings kept",
       R"({"kest_id":"a1","project_history":["b",7],"zeta":{"x":[1,2]}})",
       {"a", "b"},
       R"({"kest_id":"a1","project_history":["b",7,"a"],"zeta":{"x":[1,2]}})"},
      {"nothing new writes nothing", R"({"project_history":["b", "a"]})", {"a", "b"}, ""},
      {"missing key goes last",
       R"({"z":1,"a":"x"})",
       {"p", "p"},
       R"({"z":1,"a":"x","project_history":["p"]})"},
      {"non-array value replaced in place",
       R"({"project_history":null,"k":true})",
       {"p"},
       R"({"project_history":["p"],"k":true})"},
      {"empty projects: no write", R"({"a":1})", {}, ""},
      {"not JSON: untouched", "{not json", {"p"}, ""},
      {"not an object: untouched", "[1,2]", {"p"}, ""},
      {"nested too deeply to write back: untouched",
       R"({"kest_id":"a1","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       {"p"},
       ""},
      {"unicode kept", R"({"name":"é☃"})", {"ü"}, R"({"name":"é☃","project_history":["ü"]})"},
  };
  // The cases share one agent folder, which is fine because each one overwrites info.json before
  // the update runs.
  TempHome home;
  fs::create_directories(agent_dir("a1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spit(info_path("a1"), c.before);
    update_project_history("a1", c.projects);
    // Bytes are compared, not parsed values. The "nothing new" input has a space after its comma
    // that compact output would drop, so even a rewrite with equal content would show.
    EXPECT_EQ(slurp(info_path("a1")), c.after.empty() ? c.before : c.after);
  }
  // A missing info.json is never created.
  fs::remove(info_path("a1"));
  // The agent folder still exists at this point, so nothing but the missing file keeps the update
  // from writing.
  update_project_history("a1", {"p"});
  EXPECT_FALSE(fs::exists(info_path("a1")));
}

// The id has two decimal parts, the time and this process's own pid, joined by a single dash.
TEST(SessionId, NanosecondsDashPid) {
  const std::string id = fallback_session_id();
  const auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  // The position of the dash equals the number of digits before it, so this asks for at least 16
  // and rules out a time in seconds or milliseconds.
  EXPECT_GT(dash, 15u);  // nanoseconds since 1970 have at least 18 digits
  EXPECT_EQ(id.substr(dash + 1), std::to_string(current_pid()));
  // The first character that isn't a digit must be the dash itself, which rules out a sign, a
  // point or a space in the time part.
  EXPECT_EQ(id.find_first_not_of("0123456789"), dash);
}

}  // namespace
}  // namespace qel::test
