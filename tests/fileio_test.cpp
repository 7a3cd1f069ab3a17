#include "common/fileio.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qel::test {
namespace {

// A folder opened as a file used to make the stream buffer throw out of
// read_file instead of returning an error.
TEST(ReadFile, FolderIsAnErrorNotAnException) {
  TempDir dir;
  const auto got = read_file(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Is a directory");
}

TEST(ReadFile, MissingAndPresentFiles) {
  TempDir dir;
  EXPECT_FALSE(read_file(dir.path() / "none").has_value());
  spit(dir.path() / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_file(dir.path() / "f"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace qel::test
