// Where the system reports writes exactly, a watch that says "not written"
// is worth something: nothing is reported without a write to a watched file,
// and each write is reported once.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/spool.h"
#include "common/write_watch.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

TEST(WriteWatchPosix, QuietWithoutAWriteToAWatchedFile) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  spit(dir / "w", "old");
  WriteWatch watch(dir, {"w"});
  EXPECT_FALSE(watch.written_since_last()) << "nothing happened";
  spit(dir / "other", "x");
  fs::remove(dir / "other");
  (void)slurp(dir / "w");
  EXPECT_FALSE(watch.written_since_last()) << "another file written, the watched one read";
  spit(dir / "w", "new");
  EXPECT_TRUE(watch.written_since_last()) << "written";
  EXPECT_FALSE(watch.written_since_last()) << "the same write reported again";
}

// A look into a spool that changes nothing (as a claim that finds nothing)
// is not reported: otherwise every claim would call for the next.
TEST(WriteWatchPosix, QuietAfterALookThatChangesNothing) {
  TempDir tmp;
  ASSERT_TRUE(insert_message("a1", "s", "m", tmp.path()));
  WriteWatch watch(tmp.path() / "a1", {"spool.db", "spool.db-wal", "spool.db-journal"});
  ASSERT_TRUE(count_ready("a1", tmp.path()));  // may create the WAL
  (void)watch.written_since_last();
  ASSERT_TRUE(count_ready("a1", tmp.path()));
  EXPECT_FALSE(watch.written_since_last());
}

TEST(WriteWatchPosix, AFolderThatWentIsReportedFromThenOn) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "agent";
  fs::create_directories(dir);
  WriteWatch watch(dir, {"w"});
  fs::remove_all(dir);
  fs::create_directories(dir);  // a new folder of the same name is not watched
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch.written_since_last()) << "call " << i;
}

TEST(WriteWatchPosix, AFolderThatCannotBeWatchedReportsEveryTime) {
  TempDir tmp;
  WriteWatch watch(tmp.path() / "missing", {"w"});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch.written_since_last()) << "call " << i;
}

}  // namespace
}  // namespace qel::test
