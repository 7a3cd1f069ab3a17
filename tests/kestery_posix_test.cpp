// Folder modes on POSIX: what the program creates below the home is for its
// owner only, so other accounts on a shared machine cannot read the spools,
// info.json or alarm files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/kestery.h"
#include "common/os.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// The permission bits of `p`, or -1 when it cannot be looked at.
int mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the process's umask for a scope. Children inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Every level made is 0700, whatever the umask: one that lets others in
// (0000), the usual one (0022), and one that takes the owner's own write
// and search bits (0277), which a plain mkdir(0700) would keep.
TEST(PrivateDirectories, EveryLevelMadeIsForTheOwnerOnly) {
  for (const mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir root;
    const fs::path deep = root.path() / "a" / "b" / "c";
    {
      ScopedUmask umask(mask);
      const auto made = create_private_directories(deep);
      ASSERT_TRUE(made) << made.error().message();
    }
    for (const fs::path& p : {root.path() / "a", root.path() / "a" / "b", deep}) {
      EXPECT_EQ(mode_of(p), 0700) << p;
    }
  }
}

// A folder that is there is not the program's to change, and a plain file
// where a folder belongs is an error.
TEST(PrivateDirectories, ExistingFoldersKeepTheirModeAndFilesAreRefused) {
  TempDir root;
  const fs::path shared = root.path() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_directories(shared / "mine"));
  EXPECT_EQ(mode_of(shared), 0755);
  EXPECT_EQ(mode_of(shared / "mine"), 0700);

  spit(root.path() / "file", "x");
  const auto refused = create_private_directories(root.path() / "file" / "sub");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::not_a_directory);
}

// The real program, under a umask that lets everyone read: the home, the
// kestery, pulses and agent folders it makes are 0700; a home that was
// already there keeps its mode.
TEST(PrivateDirectories, FoldersTheKestProgramMakesAreForTheOwnerOnly) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  struct Case {
    const char* label;
    bool home_exists;
  };
  for (const Case c : {Case{"fresh home", false}, Case{"existing home, mode 0755", true}}) {
    SCOPED_TRACE(c.label);
    TempHome home;
    if (c.home_exists) {
      ASSERT_EQ(::chmod(home.home().c_str(), 0755), 0);
    } else {
      fs::remove(home.home());
    }
    ScopedUmask umask(0);
    const std::vector<std::vector<std::string>> commands = {{"send", "bob", "hi"},
                                                            {"alarm", "amy", "+1h", "later"},
                                                            {"poll", "cy", "--pulse-after", "0"}};
    for (auto args : commands) {
      args.insert(args.begin(), kest_exe().string());
      Child kest(args);
      EXPECT_EQ(kest.wait(), 0) << args[1] << ": " << kest.err();
    }
    EXPECT_EQ(mode_of(home.home()), c.home_exists ? 0755 : 0700);
    for (const char* folder :
         {"kestery", "pulses", "kestery/bob", "kestery/cy", "kestery/cy/inbox"}) {
      EXPECT_EQ(mode_of(home.home() / folder), 0700) << folder;
    }
  }
}

}  // namespace
}  // namespace qel::test
