/*
 * Pins down which strings may serve as agent ids, using a table of refused ids and a table of
 * accepted ones. Each id goes both to the predicate is_valid_agent_id and to agent_dir, which
 * builds a path from it, so the two must agree. Refused ids must also make alarm_path throw. The
 * test ends with ids exactly at the byte limit and with names from unique_agent_name.
 */
#include "common/agent_id.h"

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "common/kestery.h"
#include "support/fixture.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// Ids are refused alike on every platform: each refused id below either names
// another place or, on Windows, another agent's folder or a device.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(AgentId, RefusesIdsThatNameAnotherPlaceOrAgent) {
  TempHome home;
  // The NUL case passes an explicit length of 3, because a string built from the bare literal
  // would end at the NUL and test just "a".
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"empty", ""},
      {"dot", "."},
      {"dot dot", ".."},
      {"slash", "a/b"},
      {"backslash", "..\\x"},
      {"colon", "c:d"},
      {"line feed", "a\nb"},
      {"DEL", "a\x7f"},
      {"NUL byte", std::string("a\0b", 3)},
      {"ill-formed UTF-8", "\xff"},
      {"trailing dot", "a."},
      {"trailing dots", "w3.."},
      {"trailing blank", "w3 "},
      {"blank after dot", "a. "},
      {"less than", "a<b"},
      {"greater than", "a>b"},
      {"double quote", "a\"b"},
      {"bar", "a|b"},
      {"question mark", "a?"},
      {"star", "*"},
      {"CON", "CON"},
      {"prn lower case", "prn"},
      {"Aux mixed case", "Aux"},
      {"NUL", "NUL"},
      {"COM0", "COM0"},
      {"com9", "com9"},
      {"LPT1", "LPT1"},
      {"lpt0", "lpt0"},
      {"COM superscript one", "COM\u00b9"},
      {"lpt superscript two", "lpt\u00b2"},
      {"LPT superscript three", "LPT\u00b3"},
      {"device with extension", "con.txt"},
      {"device with extension, mixed case", "Nul.json"},
      {"device with two extensions", "aux.a.b"},
      {"device, blank, extension", "COM1 .x"},
      {"device and dot only", "nul.x"},
      {"one byte over the length limit", std::string(kMaxAgentIdBytes + 1, 'a')},
      // 43 three-byte characters: 43 characters, but 129 bytes.
      {"over the limit in bytes, not in characters", repeat("\u65e5", 43)},
  };
  for (const auto& [label, bad] : refused) {
    SCOPED_TRACE(std::string(label) + ": " + testing::PrintToString(bad));
    EXPECT_FALSE(is_valid_agent_id(bad));
    // A plain EXPECT_THROW would not look at the text, so the exception is caught here to check
    // how its message begins. A normal return reaches ADD_FAILURE instead.
    try {
      (void)agent_dir(bad);
      ADD_FAILURE() << "agent_dir accepted it";
    } catch (const FatalError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Invalid agent id: "));
    }
    EXPECT_THROW((void)alarm_path(bad), FatalError);
  }
  // Many of these are near misses of the refused ids. For device names, what counts is the part
  // before the first dot: "aux.a.b" is refused but "a.con" passes. That part must match as a
  // whole, so "com9" is refused while "COM10" and "con2" pass.
  const std::vector<std::pair<const char*, std::string>> accepted = {
      {"plain", "a1"},
      {"companion", "a1-psyche"},
      {"run name", "startup-scan-4242-1700000000000000000"},
      {"blank and dot inside", "\u00e9 x.y"},
      {"leading dots", "...a"},
      {"dot inside", "a.b"},
      {"device name and more", "con2"},
      {"device name inside", "xcon"},
      {"device name after a dot", "a.con"},
      {"COM then two digits", "COM10"},
      {"COM then superscript four", "COM\u2074"},
      {"three letters only", "COM"},
      {"hyphen", "alpha-1"},
      {"non-ASCII", "\u00fcn\u00ef"},
      {"leading blank", " a"},
  };
  for (const auto& [label, good] : accepted) {
    SCOPED_TRACE(std::string(label) + ": " + testing::PrintToString(good));
    EXPECT_TRUE(is_valid_agent_id(good));
    // A listener sends to its companion "<name>-psyche", which must be an
    // agent of its own too.
    EXPECT_TRUE(is_valid_agent_id(good + "-psyche"));
    EXPECT_NO_THROW((void)agent_dir(good));
  }
  // The longest ids, in bytes: their folder and derived files can be made.
  for (const std::string& longest :
       {std::string(kMaxAgentIdBytes, 'a'), repeat("\u65e5", 42) + "ab"}) {
    SCOPED_TRACE(longest);
    // Guards the hand-built lengths: 42 three-byte characters plus "ab" make 126 + 2 = 128 bytes,
    // so a changed limit stops the test here. These ids skip the "-psyche" check, as the suffix
    // would take them past the limit.
    ASSERT_EQ(longest.size(), kMaxAgentIdBytes);
    EXPECT_TRUE(is_valid_agent_id(longest));
    EXPECT_NO_THROW((void)agent_dir(longest));
  }
  EXPECT_TRUE(is_valid_agent_id(unique_agent_name("mid-iter")));
  EXPECT_TRUE(is_valid_agent_id(unique_agent_name("startup-scan") + "-psyche"));
}

}  // namespace
}  // namespace qel::test
