#include "common/pulse_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::test {
namespace {

TEST(ParseTimedPulse, Parts) {
  struct Case {
    const char* label;
    std::string body;
    std::optional<TimedPulse> want;
  };
  const std::vector<Case> cases = {
      {"message may hold ) and : ", "TIMED PULSE (target=A; fired=B): a) b: c",
       TimedPulse{"A", "B", "a) b: c"}},
      {"empty times accepted", "TIMED PULSE (target=; fired=)", TimedPulse{"", "", ""}},
      {"colon without blank stays in message", "TIMED PULSE (target=A; fired=B):x",
       TimedPulse{"A", "B", ":x"}},
      {"no closing parenthesis", "TIMED PULSE (target=A; fired=B", std::nullopt},
      {"no target=", "TIMED PULSE (at=A; fired=B): x", std::nullopt},
      {"semicolon only after the header", "TIMED PULSE (target=A fired=B): x; y", std::nullopt},
      {"prefix without blank", "TIMED PULSE(target=A; fired=B): x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_timed_pulse(c.body), c.want);
  }
}

}  // namespace
}  // namespace qel::test
