#include "common/os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/env.h"
#include "common/fileio.h"
#include "common/timefmt.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// The alarm-file watch compares modification times; two writes a few
// milliseconds apart must not look unchanged (a whole-second clock would).
TEST(FileMtime, FullResolution) {
  TempDir dir;
  const fs::path f = dir.path() / "a.json";
  spit(f, "[]");
  const auto first = file_mtime(f);
  ASSERT_TRUE(first.has_value());
  std::this_thread::sleep_for(10ms);  // the scenario itself: a second write 10 ms later
  spit(f, "[1]");
  const auto second = file_mtime(f);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);

  // A time with a fraction of a second (in whole 100-ns steps, the finest
  // that every platform keeps) reads back exactly.
  const FileTime set{1'700'000'000'123'456'700};
  ASSERT_TRUE(set_file_mtime(f, set));
  EXPECT_EQ(file_mtime(f), set);
  EXPECT_FALSE(file_mtime(dir.path() / "missing").has_value());
}

// The loop aims its waits at second boundaries read from this clock and
// later asks wall_secs whether the second has begun: the two must be one
// clock, and the system's own (the C++ library's, coarser on Windows) must
// agree with it on where the epoch lies.
TEST(WallClockMs, SameEpochAsTheSystemClockAndTheSameSecondsAsWallSecs) {
  const auto library_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t lib_before = library_ms();
  const std::int64_t ms = wall_clock_ms();
  const std::int64_t lib_after = library_ms();
  // A second either way covers any clock's resolution; a wrong epoch is years off.
  EXPECT_GE(ms, lib_before - 1000);
  EXPECT_LE(ms, lib_after + 1000);

  const std::int64_t before = wall_clock_ms();
  const std::int64_t secs = wall_secs();
  const std::int64_t after = wall_clock_ms();
  EXPECT_LE(before / 1000, secs);
  EXPECT_GE(after / 1000, secs);
}

// A reader that holds the target open for a moment (as a loop reading the
// alarm file does) must not make the writer drop its replacement.
TEST(ReplaceFile, WinsAgainstAReaderHoldingTheTargetOpen) {
  TempDir dir;
  const fs::path target = dir.path() / "a.json", tmp = dir.path() / "a.json.tmp";
  spit(target, "old");
  spit(tmp, "new");
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    std::ifstream in(target, std::ios::binary);
    opened = true;
    std::this_thread::sleep_for(200ms);  // a slow reader, not a wait for an event
  });
  ASSERT_TRUE(wait_until([&] { return opened.load(); }));
  const auto r = replace_file(tmp, target);
  reader.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(tmp));

  const auto missing = replace_file(dir.path() / "nothing", target);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(slurp(target), "new");
}

// A writer that holds the file open for a moment (as a marker being written
// is held between its creation and its close) must not make a delete fail;
// a path that holds nothing counts as removed, and a failure that waiting
// does not mend is still reported.
TEST(RemoveFile, WinsAgainstAWriterHoldingTheFileOpen) {
  TempDir dir;
  const fs::path marker = dir.path() / ".idle-ready";
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    opened = true;
    std::this_thread::sleep_for(200ms);  // a slow writer, not a wait for an event
  });
  ASSERT_TRUE(wait_until([&] { return opened.load(); }));
  const bool removed = remove_file(marker);
  writer.join();
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_TRUE(remove_file(marker)) << "already gone";
  EXPECT_TRUE(remove_file(dir.path() / "no-folder" / "x")) << "folder missing";
  fs::create_directories(dir.path() / "folder" / "inside");
  EXPECT_FALSE(remove_file(dir.path() / "folder")) << "a folder is not a file";
  EXPECT_TRUE(fs::exists(dir.path() / "folder" / "inside"));
}

// Flushing opens the file for writing: a read-only handle cannot be flushed
// on Windows. The content stays as it is.
TEST(FlushFile, FlushesWithoutTruncating) {
  TempDir dir;
  const fs::path f = dir.path() / "a.json";
  spit(f, "[]");
  EXPECT_TRUE(flush_file(f));
  EXPECT_EQ(slurp(f), "[]");
  EXPECT_FALSE(flush_file(dir.path() / "missing"));
}

QEL_TEST_HELPER(print_args) {
  for (const auto& a : args) std::printf("<%s>\n", a.c_str());
  return 0;
}

QEL_TEST_HELPER(exit_with) {
  return std::stoi(args.at(0));
}

// Arguments reach the program unchanged (quoting on Windows), its output
// comes back, and a failing exit gives nothing.
TEST(RunCapture, ArgumentsOutputAndExitCode) {
  const std::vector<std::string> args = {"plain",   "two words", "quote\"inside",
                                         "trail\\", "tab\there", ""};
  std::vector<std::string> argv = helper_argv("print_args", args);
  const auto out = run_capture(argv);
  ASSERT_TRUE(out.has_value());
  std::string want;
  for (const auto& a : args) want += "<" + a + ">\n";
  EXPECT_EQ(*out, want);
  EXPECT_FALSE(run_capture(helper_argv("exit_with", {"3"})).has_value());
  EXPECT_FALSE(run_capture({"qel-no-such-program-here"}).has_value());
}

// Another thread setting variables while a child is spawned with the
// parent's environment: the spawn reads the environment array that setenv
// may move, so it must hold the environment lock.
TEST(RunCapture, SpawnsWhileAnotherThreadChangesTheEnvironment) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      // Each new name grows the array, so setenv has to move it.
      env_set("QEL_TEST_CHURN_" + std::to_string(i % 64), std::string(i % 200, 'x'));
      if (i % 64 == 63) {
        for (int k = 0; k < 64; ++k) env_unset("QEL_TEST_CHURN_" + std::to_string(k));
      }
    }
  });
  int failed = 0;
  for (int i = 0; i < 10; ++i) {
    if (run_capture(helper_argv("print_args", {"x"})) != std::optional<std::string>("<x>\n")) {
      ++failed;
    }
  }
  stop = true;
  churn.join();
  for (int k = 0; k < 64; ++k) env_unset("QEL_TEST_CHURN_" + std::to_string(k));
  EXPECT_EQ(failed, 0);
}

// The second before 1970 is a real local time, though -1 is also what the C
// library returns for a time it cannot convert.
TEST(EpochFromLocal, TheSecondBeforeTheEpoch) {
  for (const std::int64_t epoch : {std::int64_t{-1}, std::int64_t{-2}, std::int64_t{0}}) {
    SCOPED_TRACE(epoch);
    const auto t = local_time(epoch);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(epoch_from_local(static_cast<int>(t->year), t->month, t->day, t->hour, t->minute,
                               t->second),
              epoch);
  }
}

TEST(CanonicalFile, SameFileUnderTwoSpellings) {
  TempDir dir;
  const fs::path f = dir.path() / "Kest.bin";
  spit(f, "x");
  const auto a = canonical_file(f);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(canonical_file(dir.path() / "." / "Kest.bin"), a);
  if (on_windows()) {
    EXPECT_EQ(canonical_file(dir.path() / "KEST.BIN"), a) << "letter case";
    // The final path is an ordinary one, without the extended-length prefix.
    EXPECT_FALSE(path_utf8_lossy(*a).starts_with(R"(\\?\)")) << path_utf8_lossy(*a);
    EXPECT_EQ(a->filename(), "Kest.bin");
  }
  EXPECT_FALSE(canonical_file(dir.path() / "missing").has_value());
}

}  // namespace
}  // namespace qel::test
