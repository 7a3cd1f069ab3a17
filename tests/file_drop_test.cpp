// End to end: the real kest program finds the host's file drops in its
// working directory, forwards them to its companion agent, and stops on a
// signoff.
#include <gtest/gtest.h>

#include "common/kestery.h"
#include "common/os.h"
#include "common/registry.h"
#include "common/spool.h"
#include "kest/events.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

TEST(FileDrop, GoesToTheCompanionAndSignoffStops) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  TempHome home;
  TempDir work;
  const fs::path project = work.path() / "Proj";
  fs::create_directories(project);
  // The listener is reached through a spelling of the drop folder that is
  // not the file system's own, and must report the file's final path: on
  // Windows the project folder in other letters' case, on POSIX a
  // ".claude" that is a link to the folder holding the drops.
  fs::path cwd = project;
  fs::path drops = project / ".claude";
  if (on_windows()) {
    cwd = work.path() / "PROJ";
    fs::create_directories(drops);
  } else {
    drops = work.path() / "notes";
    fs::create_directories(drops);
    fs::create_directory_symlink(drops, project / ".claude");
  }
  const fs::path commune = drops / "a1-commune.md";
  const fs::path signoff = drops / "a1-signoff.md";
  spit(commune, "notes");
  const auto final_commune = canonical_file(commune);
  ASSERT_TRUE(final_commune);
  const std::string commune_path = path_text(*final_commune);
  EXPECT_FALSE(commune_path.starts_with("//?/")) << commune_path;
  EXPECT_NE(commune_path.find(on_windows() ? "/Proj/.claude/" : "/notes/"), std::string::npos)
      << commune_path;
  const std::string commune_event = file_drop_event("commune", commune_path, "a1");

  ChildOptions opts;
  opts.cwd = cwd;
  Child kest({kest_exe().string(), "poll", "a1"}, opts);
  // Forwarded again on every tick while the file exists.
  ASSERT_TRUE(wait_until([&] {
    auto rows = peek_pending("a1-psyche", kestery_dir());
    return rows && rows->size() >= 2;
  })) << kest.err();
  const auto forwarded = peek_pending("a1-psyche", kestery_dir());
  for (const auto& row : forwarded.value()) {
    EXPECT_EQ(row.from_id, "a1");
    EXPECT_EQ(row.body, commune_event);
  }
  spit(agent_dir("a1") / "poison", "");
  spit(agent_dir("a1") / "inbox" / "old.msg", "");
  spit(signoff, "bye");
  EXPECT_EQ(kest.wait(), 0) << kest.err();
  EXPECT_TRUE(kest.err().ends_with("\x1b[36m\u2716 STOP:a1 (signoff dropped)\x1b[0m\n"))
      << kest.err();
  auto rows = peek_pending("a1-psyche", kestery_dir());
  ASSERT_TRUE(rows);
  ASSERT_GE(rows->size(), 3u);
  EXPECT_EQ(rows->at(rows->size() - 2).body, commune_event) << "commune goes before signoff";
  const auto final_signoff = canonical_file(signoff);
  ASSERT_TRUE(final_signoff);
  EXPECT_EQ(rows->back().body, file_drop_event("signoff", path_text(*final_signoff), "a1"));
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/old.msg"}) {
    EXPECT_FALSE(fs::exists(agent_dir("a1") / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(signoff)) << "drop files are never deleted";
  EXPECT_TRUE(fs::exists(commune));
  EXPECT_FALSE(lookup_address("a1", kestery_dir()));
}

// The companion's own listener prints the forwarded drop exactly as it was
// built: the one body a listener passes through unchanged. On POSIX the
// working folder's name holds a carriage return, which must reach the
// companion's host escaped, on the same line.
TEST(FileDrop, RunningCompanionPrintsTheDropUnchanged) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  TempHome home;
  TempDir work;
  const fs::path project = work.path() / (on_windows() ? "Proj" : "Pro\rj");
  fs::create_directories(project / ".claude");
  const fs::path commune = project / ".claude" / "a1-commune.md";
  spit(commune, "notes");
  const auto final_commune = canonical_file(commune);
  ASSERT_TRUE(final_commune);
  const std::string event = file_drop_event("commune", path_text(*final_commune), "a1");

  auto psyche = kest_poll("a1-psyche");
  // Listening and registered once it is idle.
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("a1-psyche") / ".idle-ready"); }, 30s))
      << psyche->err();
  ChildOptions opts;
  opts.cwd = project;
  auto kest = kest_poll("a1", {}, opts);
  ASSERT_TRUE(psyche->wait_out(event + "\n", 30s)) << psyche->out() << kest->err();
  const std::string out = psyche->out();
  EXPECT_TRUE(out.starts_with(event + "\n")) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
}

}  // namespace
}  // namespace qel::test
