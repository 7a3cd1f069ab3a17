#include "common/file_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/test_support.h"

namespace qel::test {
namespace {

// Holds the lock on args[0] and reports so by writing args[1], then waits to
// be killed.
QEL_TEST_HELPER(hold_lock) {
  auto lock = FileLock::acquire(args.at(0), 10s);
  if (!lock) return 1;
  spit(args.at(1), "locked");
  std::this_thread::sleep_for(120s);
  return 0;
}

TEST(FileLock, ExcludesASecondHolderInTheSameProcess) {
  TempDir dir;
  const fs::path path = dir.path() / "a.lock";
  {
    auto first = FileLock::acquire(path, 1s);
    ASSERT_TRUE(first.has_value()) << first.error();
    // Another thread: a per-process lock would let it in.
    std::expected<FileLock, std::string> second = std::unexpected("not run");
    std::thread([&] { second = FileLock::acquire(path, 50ms); }).join();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "timed out waiting for the lock");
  }
  auto again = FileLock::acquire(path, 1s);
  EXPECT_TRUE(again.has_value()) << "released when the holder went out of scope";
}

// The lock on `path`, moved out of the object that took it; that object is
// gone by the time this returns, and must have released nothing.
std::optional<FileLock> take_then_move(const fs::path& path) {
  std::optional<FileLock> moved;
  if (auto first = FileLock::acquire(path, 1s)) moved.emplace(std::move(*first));
  return moved;
}

TEST(FileLock, MovedLockIsReleasedOnce) {
  TempDir dir;
  const fs::path path = dir.path() / "a.lock";
  std::optional<FileLock> moved = take_then_move(path);
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(FileLock::acquire(path, 20ms).has_value()) << "the moved-to object holds it";
  *moved = std::move(*FileLock::acquire(dir.path() / "b.lock", 1s));
  EXPECT_TRUE(FileLock::acquire(path, 1s).has_value()) << "assignment released the old lock";
}

TEST(FileLock, DeadHolderDoesNotWedgeWaiters) {
  TempDir dir;
  const fs::path path = dir.path() / "a.lock";
  const fs::path flag = dir.path() / "flag";
  Child holder(helper_argv("hold_lock", {path.string(), flag.string()}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(flag); })) << holder.err();
  EXPECT_FALSE(FileLock::acquire(path, 50ms).has_value()) << "held by the child";
  holder.kill();
  ASSERT_TRUE(holder.wait().has_value());
  auto lock = FileLock::acquire(path, 5s);
  EXPECT_TRUE(lock.has_value()) << "the OS released the dead holder's lock";
}

TEST(FileLock, UnopenableLockFileIsAnError) {
  TempDir dir;
  auto lock = FileLock::acquire(dir.path() / "missing" / "a.lock", 1s);
  ASSERT_FALSE(lock.has_value());
  if (on_windows()) {
    EXPECT_TRUE(lock.error().ends_with("(os error 3)")) << lock.error();  // path not found
  } else {
    EXPECT_EQ(lock.error(), "No such file or directory");
  }
}

}  // namespace
}  // namespace qel::test
