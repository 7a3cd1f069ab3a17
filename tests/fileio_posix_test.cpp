#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <limits>

#include "common/fileio.h"
#include "common/os.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// A FIFO where a data file belongs: opening it would block until some other
// process opened the other end, which may be never.
TEST(FileIo, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  const fs::path fifo = dir.path() / "a.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto read = read_file(fifo);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Not a regular file");
  const auto written = write_file(fifo, "[]");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Not a regular file");
}

// Nanoseconds since 1970 run out in 2262; a later time must not overflow.
TEST(FileMtime, TimesPastTheNanosecondRangeSaturate) {
  TempDir dir;
  const fs::path f = dir.path() / "a.json";
  spit(f, "[]");
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 10'000'000'000;  // the year 2286
  if (::utimensat(AT_FDCWD, f.c_str(), times, 0) != 0) GTEST_SKIP() << "file system refuses";
  EXPECT_EQ(file_mtime(f), FileTime{std::numeric_limits<std::int64_t>::max()});
}

}  // namespace
}  // namespace qel::test
