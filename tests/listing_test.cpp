// Listings for a person: tables, cut cells, ages.
#include "kest/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::test {
namespace {

std::string times(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Columns line up by characters, not bytes; outside text cannot add a line
// or a control sequence; the last column carries no trailing blanks.
TEST(Listing, TableAlignsByCharacters) {
  const Table table{{"AGENT", "N", "TEXT"},
                    {{"\u65e5\u672c", "12", "a"}, {"bob", "3", shown("x\ny\x1b[31m")}}};
  EXPECT_EQ(render_table(table),
            "AGENT  N   TEXT\n"
            "\u65e5\u672c     12  a\n"
            "bob    3   x\\x0Ay\\x1B[31m\n");
  EXPECT_EQ(render_table({{"A"}, {}}), "");
}

TEST(Listing, CellsAreCutAtTheLimitInCharacters) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one under", std::string(59, 'a'), 60, std::string(59, 'a')},
      {"at the limit", std::string(60, 'a'), 60, std::string(60, 'a')},
      {"one over", std::string(61, 'a'), 60, std::string(59, 'a') + "\u2026"},
      {"wide characters at the limit", times("\u00e9", 60), 60, times("\u00e9", 60)},
      {"wide characters one over", times("\u00e9", 61), 60, times("\u00e9", 59) + "\u2026"},
      // An escape counts as the four characters it shows.
      {"escape across the cut", std::string(58, 'a') + "\n", 60, std::string(58, 'a') + "\\\u2026"},
      {"no limit", std::string(100, 'a'), 0, std::string(100, 'a')},
      {"ill-formed", "a\xff", 60, "a\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_cut(c.text, c.limit), c.want) << c.label;
  }
}

TEST(Listing, AgeRoundsDownToItsLargestUnit) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-5, "0s"},     {0, "0s"},     {59, "59s"},
      {60, "1m"},     {3599, "59m"}, {3600, "1h"},
      {86399, "23h"}, {86400, "1d"}, {10 * 86400 + 5, "10d"},
  };
  constexpr std::int64_t now = 1'800'000'000;
  for (const auto& [ago, want] : cases) EXPECT_EQ(age_text(now - ago, now), want) << ago;
}

}  // namespace
}  // namespace qel::test
