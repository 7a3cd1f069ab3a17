// Finding the installed program through the host's plug-in registry, and
// never the running program itself.
#include "kest/handoff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/kestery.h"
#include "common/os.h"
#include "support/test_support.h"

namespace qel::test {
namespace {
// "@/x" names x below the test's temporary root.
std::string at_root(const fs::path& root, const std::string& text) {
  std::string out = text;
  // Each "@/" found is swapped for the root's text. With a root of /tmp/x, "@/inst" becomes
  // "/tmp/x/inst".
  for (auto pos = out.find("@/"); pos != std::string::npos; pos = out.find("@/", pos)) {
    // Forward slashes: the text goes into JSON, where a backslash escapes.
    const std::string r = path_text(root) + "/";
    out.replace(pos, 2, r);
    // Resume behind the inserted text. A root that itself held "@/" would otherwise be matched
    // again and the loop would never end.
    pos += r.size();
  }
  return out;
}

// The JSON goes to disk exactly as given, so callers can also pass broken documents. Any "@/" must
// already have been expanded by at_root.
void write_plugins_file(const fs::path& profile, const std::string& json) {
  fs::create_directories(profile / ".claude" / "plugins");
  spit(profile / ".claude" / "plugins" / "installed_plugins.json", json);
}

// Puts a plain text file under the program's name, which is enough for a lookup that only has to
// find it.
void install_program(const fs::path& folder) {
  fs::create_directories(folder);
  spit(folder / KEST_EXE_NAME, "not run by these tests");
}

// A registry file as the host writes it, with other plug-ins around ours.
std::string plugins_with(const std::string& entries) {
  // The entries text is spliced in raw, so a case can put an object or an empty list where an
  // array of entries belongs. The other plug-in points at the same "@/inst" folder on purpose: a
  // lookup that took the wrong plug-in's path would find a program there and fail the cases that
  // expect nothing.
  return R"({"version":2,"plugins":{"other@market":[{"installPath":"@/inst"}],"qel@mokset":)" +
         entries + "}}";
}

// A set USERPROFILE decides alone, even when only HOME has a registry file. Just the first entry
// of the list counts, and a malformed document gives no result instead of an error.
TEST(FindKestExe, FollowsThePluginRegistry) {
  struct Case {
    const char* label;
    std::optional<std::string> userprofile, home;
    const char* file_under;  // profile folder below the root holding the file; "" for none
    std::string json;
    std::vector<std::string> installed;  // folders below the root holding the program
    std::optional<std::string> expect;   // folder of the found program
  };
  const std::string one = plugins_with(R"([{"installPath":"@/inst"}])");
  // With the program only in b the result is empty, and with it in both a and b the result is a.
  const std::string two = plugins_with(R"([{"installPath":"@/a"},{"installPath":"@/b"}])");
  std::vector<Case> cases = {
      {"found under USERPROFILE", "@/up", "@/hm", "up", one, {"inst"}, "inst"},
      {"USERPROFILE unset: HOME used", std::nullopt, "@/hm", "hm", one, {"inst"}, "inst"},
      {"USERPROFILE set without file: no fallback", "@/up", "@/hm", "hm", one, {"inst"}, {}},
      {"both unset", std::nullopt, std::nullopt, "up", one, {"inst"}, {}},
      {"no file", "@/up", "@/hm", "", one, {"inst"}, {}},
      {"not JSON", "@/up", "@/hm", "up", R"({"plugins":{"qel@mokset":[)", {"inst"}, {}},
      {"document is an array", "@/up", "@/hm", "up", R"([{"plugins":{}}])", {"inst"}, {}},
      {"no plugins key", "@/up", "@/hm", "up", R"({"plugin":{"qel@mokset":[]}})", {"inst"}, {}},
      {"no qel@mokset key",
       "@/up",
       "@/hm",
       "up",
       R"({"plugins":{"qel@other":[{"installPath":"@/inst"}]}})",
       {"inst"},
       {}},
      {"entry list is an object",
       "@/up",
       "@/hm",
       "up",
       plugins_with(R"({"installPath":"@/inst"})"),
       {"inst"},
       {}},
      {"empty entry list", "@/up", "@/hm", "up", plugins_with("[]"), {"inst"}, {}},
      {"installPath a number",
       "@/up",
       "@/hm",
       "up",
       plugins_with(R"([{"installPath":42}])"),
       {"inst"},
       {}},
      {"listed but missing", "@/up", "@/hm", "up", one, {}, {}},
      {"only the second entry has the program", "@/up", "@/hm", "up", two, {"b"}, {}},
      {"the first of two entries", "@/up", "@/hm", "up", two, {"a", "b"}, "a"},
  };
  // Set below with set_env_not_unicode: not UTF-8 on POSIX, a lone
  // surrogate on Windows.
  const std::string not_unicode = "<not unicode>";
  // The marker has no "@/", so at_root passes it through unchanged and the loop can recognise it
  // afterwards.
  cases.push_back(
      {"USERPROFILE not Unicode: HOME used", not_unicode, "@/hm", "hm", one, {"inst"}, "inst"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new root for each case keeps programs and registry files of earlier cases out of the
    // lookup.
    TempDir root;
    auto sub = [&](const std::optional<std::string>& v) {
      return v ? std::optional<std::string>(at_root(root.path(), *v)) : std::nullopt;
    };
    ScopedEnv env{{"USERPROFILE", sub(c.userprofile)}, {"HOME", sub(c.home)}};
    // This must follow ScopedEnv, which has just set the marker text itself. An unset USERPROFILE
    // compares unequal to the marker.
    if (c.userprofile == not_unicode) set_env_not_unicode("USERPROFILE");
    // An empty file_under skips the write, which is how the "no file" case gets a profile without
    // a registry.
    if (*c.file_under) write_plugins_file(root.path() / c.file_under, at_root(root.path(), c.json));
    for (const auto& folder : c.installed) install_program(root.path() / folder);

    const auto found = find_kest_exe();
    if (c.expect) {
      EXPECT_EQ(found, root.path() / *c.expect / KEST_EXE_NAME);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

// The target is judged by which file it is. A copy has the same bytes but is another file and is
// accepted, while a symlink has another path but leads back to the running binary and is refused.
TEST(HandoffAvailable, NeverTheRunningProgram) {
  struct Case {
    const char* label;
    void (*install)(const fs::path& program);
    bool expect_target;
  };
  std::vector<Case> cases = {
      {"a copy of the running binary", [](const fs::path& p) { fs::copy_file(self_exe(), p); },
       true},
      {"nothing installed", [](const fs::path&) {}, false},
  };
  // Windows lets only privileged users make symbolic links.
  if (!on_windows()) {
    cases.push_back({"a symlink to the running binary",
                     [](const fs::path& p) { fs::create_symlink(self_exe(), p); }, false});
  }
  // The copy and symlink cases use this path as their source, so an empty one would make them
  // meaningless.
  ASSERT_FALSE(self_exe().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    ScopedEnv env{{"USERPROFILE", path_utf8_lossy(root.path())}};
    write_plugins_file(root.path(),
                       at_root(root.path(), plugins_with(R"([{"installPath":"@/inst"}])")));
    // Only the folder is made here. Both copy_file and create_symlink fail when the destination
    // already exists, so the program must be left to the case's install function.
    fs::create_directories(root.path() / "inst");
    const fs::path program = root.path() / "inst" / KEST_EXE_NAME;
    c.install(program);

    const auto target = handoff_available();
    if (c.expect_target) {
      EXPECT_EQ(target, program);
    } else {
      EXPECT_EQ(target, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace qel::test
