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

// What the firing stores must read back as the same parts, both as the host
// is shown it and as the firing looks for its own pulses.
TEST(PulseText, BuiltTextReadsBackWhole) {
  const std::vector<TimedPulse> cases = {
      {"2025-10-09T14:05:07+02:00", "2025-10-09T14:05:08+02:00", "stand up"},
      {"2025-10-09T14:05:07Z", "2025-10-09T14:05:08Z", ""},
      {"t", "f", "a) b: c; fired=x): y"},
      {"t", "f", ": starts with the separator"},
      {"t", "f", "two\nlines\r\n"},
  };
  for (const auto& c : cases) {
    const std::string text = pulse_text(c);
    SCOPED_TRACE(text);
    EXPECT_TRUE(text.starts_with(kPulsePrefix));
    EXPECT_EQ(parse_timed_pulse(text), c);
    EXPECT_EQ(parse_built_pulse(text), c);
  }
  EXPECT_EQ(pulse_text({"A", "B", "hi"}), "TIMED PULSE (target=A; fired=B): hi");
}

// The firing takes a spooled row as one of its pulses only when it is the
// very text pulse_text writes; the looser forms the host is still shown as
// alarms are not taken, so no such row can stand for an alarm that fired.
TEST(PulseText, OnlyTheBuiltFormCountsAsStored) {
  struct Case {
    const char* label;
    std::string body;
    bool shown_as_pulse;
  };
  const std::vector<Case> cases = {
      {"blanks before fired=", "TIMED PULSE (target=A;  fired=B): x", true},
      {"no blank before fired=", "TIMED PULSE (target=A;fired=B): x", true},
      {"no separator after the header", "TIMED PULSE (target=A; fired=B)x", true},
      {"header only", "TIMED PULSE (target=A; fired=B)", true},
      {"parenthesis in the target", "TIMED PULSE (target=A)B; fired=C): x", false},
      {"parenthesis in the fired time", "TIMED PULSE (target=A; fired=B)C): x", true},
      {"semicolon in the target", "TIMED PULSE (target=A;B; fired=C): x", false},
      {"no target=", "TIMED PULSE (at=A; fired=B): x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_timed_pulse(c.body).has_value(), c.shown_as_pulse);
    EXPECT_EQ(parse_built_pulse(c.body), std::nullopt);
  }
}

}  // namespace
}  // namespace qel::test
