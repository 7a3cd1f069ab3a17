// Every way a watched file can change is reported, on every platform: a
// caller that skips work on "not written" must never miss one.
#include "common/write_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "common/spool.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

TEST(WriteWatch, ReportsEveryChangeToAWatchedFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> change;
  };
  const std::vector<Case> cases = {
      {"appended", [](const fs::path& d) { spit(d / "w", "old" + slurp(d / "w")); }},
      {"rewritten at the same size", [](const fs::path& d) { spit(d / "w", "new"); }},
      {"truncated", [](const fs::path& d) { fs::resize_file(d / "w", 0); }},
      {"created", [](const fs::path& d) { spit(d / "w-wal", ""); }},
      {"removed", [](const fs::path& d) { fs::remove(d / "w"); }},
      {"renamed away", [](const fs::path& d) { fs::rename(d / "w", d / "elsewhere"); }},
      {"replaced by a rename",
       [](const fs::path& d) {
         spit(d / "tmp", "other");
         fs::rename(d / "tmp", d / "w");
       }},
      {"its folder removed", [](const fs::path& d) { fs::remove_all(d); }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "agent";
    fs::create_directories(dir);
    spit(dir / "w", "old");
    WriteWatch watch(dir, {"w", "w-wal"});
    (void)watch.written_since_last();
    c.change(dir);
    EXPECT_TRUE(watch.written_since_last()) << c.what;
  }
}

// What the listener relies on: a message committed into a spool by any
// connection is reported, whether its WAL is there already or not.
TEST(WriteWatch, ReportsACommitIntoASpool) {
  TempDir tmp;
  ASSERT_TRUE(insert_message("a1", "s", "first", tmp.path()));
  WriteWatch watch(tmp.path() / "a1", {"spool.db", "spool.db-wal", "spool.db-journal"});
  for (const char* body : {"second", "third"}) {
    (void)watch.written_since_last();
    ASSERT_TRUE(insert_message("a1", "s", body, tmp.path()));
    EXPECT_TRUE(watch.written_since_last()) << body;
  }
}

}  // namespace
}  // namespace qel::test
