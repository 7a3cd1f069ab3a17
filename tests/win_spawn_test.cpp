// spawn_and_wait refuses, on every platform, what a child could only get
// changed: a text holding NUL would arrive cut short or, in a Windows
// environment block, as two variables.
#include "common/win_spawn.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace qel::test {
namespace {

TEST(SpawnAndWait, RequestsHoldingNulAreRefused) {
  const std::string nul("a\0b", 3);
  const struct {
    const char* label;
    std::vector<std::string> args;
    EnvList env;
    std::string error;
  } cases[] = {
      {"argument", {"--qel-helper", nul}, {}, "argument holds a NUL character"},
      {"variable value", {}, {{"QEL_NUL", nul}}, "environment variable holds a NUL character"},
      {"variable name", {}, {{nul, "x"}}, "environment variable holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(spawn_and_wait(self_exe(), c.args, c.env), std::unexpected(c.error));
  }
}

}  // namespace
}  // namespace qel::test
