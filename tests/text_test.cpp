#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::test {
namespace {

// White space is the Unicode property, decoded from UTF-8: a raw byte that
// only looks like one (0x85 alone, 0xA0 alone) is not, and ill-formed bytes
// stop the trim.
TEST(TrimUnicodeSpace, BothEndsAndStartOnly) {
  const struct {
    const char* label;
    std::string text, both, start;
  } cases[] = {
      {"empty", "", "", ""},
      {"only white space", " \t\u00A0\u3000\n", "", ""},
      {"ASCII around", " \t[]\r\n", "[]", "[]\r\n"},
      {"non-ASCII around", "\u2028\u00A0[]\u3000\u0085", "[]", "[]\u3000\u0085"},
      {"inner blank kept", "[ ]", "[ ]", "[ ]"},
      {"zero-width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"lone 0x85 and 0xA0 bytes are not white space", "\x85x\xA0", "\x85x\xA0", "\x85x\xA0"},
      {"ill-formed byte stops the trim", " \xFF x \xE3\x80", "\xFF x \xE3\x80", "\xFF x \xE3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(trim_unicode_space(c.text), c.both);
    EXPECT_EQ(trim_unicode_space_start(c.text), c.start);
  }
}

}  // namespace
}  // namespace qel::test
