/*
 * Checks the text a listener prints for its host: what a message turns into, given the reader's
 * own id, the sender and the body. Tables of cases run through format_event and
 * is_forwarded_file_drop, and the expected lines are put together by the small builders alarm and
 * msg. Some inputs come from file_drop_event, whose exact output is pinned separately against
 * literal text. render_event is tested twice, once with standard output captured and once in a
 * relaunched copy of the test program that has closed it.
 */
#include "kest/events.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/fatal.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// The two times differ by one second, so an alarm with target and fired swapped would not match.
const std::string kT1 = "2025-10-09T14:05:07+02:00";
const std::string kT2 = "2025-10-09T14:05:08+02:00";
// Built from kT1 and kT2, and kPulse is built from this. These strings are initialised from top to
// bottom, so the order of the definitions matters.
const std::string kHeader = "TIMED PULSE (target=" + kT1 + "; fired=" + kT2 + ")";
const std::string kPulse = kHeader + ": hi";
// Names b2 inside the event, so it may pass through raw only when b2 is also the message's sender.
const std::string kDrop = file_drop_event("image", "C:/x/a.png", "b2");

// Inserts its arguments as they are, so a case has to pass text that is already escaped. The
// closing line feed belongs to the expected output.
std::string alarm(const std::string& target, const std::string& fired, const std::string& body) {
  return "<EVENT type=\"alarm\" target-time=\"" + target + "\" current-time=\"" + fired + "\">" +
         body + "</EVENT>\n";
}
std::string msg(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

// A body becomes an alarm only if the sender is the agent itself and the pulse header parses; a
// genuine file drop goes out raw; whatever is left becomes an escaped msg.
TEST(FormatEvent, Forms) {
  struct Case {
    const char* label;
    std::string sender, body, want;  // own id is always a1
  };
  // Line ends are escaped one character at a time: CR gives "&#13;" and LF gives "<br>", so
  // "a\r\nb" becomes "a&#13;<br>b". Existing entities get no special treatment, so "&lt;" becomes
  // "&amp;lt;".
  const std::vector<Case> cases = {
      {"own pulse is an alarm", "a1", kPulse, alarm(kT1, kT2, "hi")},
      {"pulse from another sender is a msg", "b2", kPulse, msg("b2", kPulse)},
      {"header without semicolon is a msg", "a1",
       "TIMED PULSE (target=" + kT1 + " fired=" + kT2 + "): hi",
       msg("a1", "TIMED PULSE (target=" + kT1 + " fired=" + kT2 + "): hi")},
      {"blanks before fired= are skipped", "a1",
       "TIMED PULSE (target=" + kT1 + "; \t  fired=" + kT2 + "): hi", alarm(kT1, kT2, "hi")},
      {"unicode spaces before fired= are skipped", "a1",
       "TIMED PULSE (target=" + kT1 + ";\u00A0\u2003\u3000fired=" + kT2 + "): hi",
       alarm(kT1, kT2, "hi")},
      {"other text before fired= is a msg", "a1",
       "TIMED PULSE (target=" + kT1 + "; xfired=" + kT2 + "): hi",
       msg("a1", "TIMED PULSE (target=" + kT1 + "; xfired=" + kT2 + "): hi")},
      {"pulse ending at the parenthesis has empty content", "a1", kHeader, alarm(kT1, kT2, "")},
      {"pulse content and times are escaped", "a1",
       "TIMED PULSE (target=x\"y; fired=<z>): a < b & c\nd",
       alarm("x&quot;y", "&lt;z&gt;", "a &lt; b &amp; c<br>d")},
      {"line feed in the target time makes a msg", "a1", "TIMED PULSE (target=A\nB; fired=C): x",
       msg("a1", "TIMED PULSE (target=A<br>B; fired=C): x")},
      {"line feed in the fired time makes a msg", "a1", "TIMED PULSE (target=A; fired=B\nC): x",
       msg("a1", "TIMED PULSE (target=A; fired=B<br>C): x")},
      {"line feed before fired= is a blank", "a1", "TIMED PULSE (target=A;\nfired=B): x",
       alarm("A", "B", "x")},
      {"two-line body with < & \"", "b2", "if a < b & \"c\"\nthen",
       msg("b2", "if a &lt; b &amp; &quot;c&quot;<br>then")},
      {"sender with a quote", "b\"2", "hi", msg("b&quot;2", "hi")},
      {"empty sender", "", "hi", msg("", "hi")},
      {"file drop from its sender passes through", "b2", kDrop, kDrop + "\n"},
      {"file drop from another sender is a msg", "c3", kDrop, msg("c3", escape_attr(kDrop))},
      {"file drop with a trailing LF is a msg", "b2", kDrop + "\n",
       msg("b2", escape_attr(kDrop) + "<br>")},
      {"any other event is a msg", "b2", "<EVENT x=\"1\"></EVENT>",
       msg("b2", "&lt;EVENT x=&quot;1&quot;&gt;&lt;/EVENT&gt;")},
      {"lower-case tag is not raw", "b2", "<event x></EVENT>",
       msg("b2", "&lt;event x&gt;&lt;/EVENT&gt;")},
      {"apostrophe, tab and non-ASCII unchanged", "b2", "it's\tüñ 日本",
       msg("b2", "it's\tüñ 日本")},
      {"lone CR", "b2", "a\rb", msg("b2", "a&#13;b")},
      {"CRLF", "b2", "a\r\nb", msg("b2", "a&#13;<br>b")},
      {"CR at the end", "b2", "a\r", msg("b2", "a&#13;")},
      {"CR in the sender", "b\r2", "hi", msg("b&#13;2", "hi")},
      {"CR in pulse times and content", "a1", "TIMED PULSE (target=A\r; fired=\rB): x\r\ny",
       alarm("A&#13;", "&#13;B", "x&#13;<br>y")},
      {"existing entity is escaped again", "b2", "&lt;", msg("b2", "&amp;lt;")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(format_event("a1", c.sender, c.body), c.want);
  }
}

// The closing LF is added by format_event, not here; that is why the pass-through case above
// expects kDrop plus "\n".
TEST(FormatEvent, FileDropEscapesAttributesAndHasNoLineEnd) {
  EXPECT_EQ(file_drop_event("k&", "C:/a \"b\"/<c>\r", "s"),
            "<EVENT type=\"file_drop\" kind=\"k&amp;\" path=\"C:/a &quot;b&quot;/&lt;c&gt;&#13;\" "
            "from=\"s\"></EVENT>");
}

// Only what file_drop_event writes, from the sender it names, is a forwarded
// drop; every other shape of one is not.
TEST(IsForwardedFileDrop, OnlyTheExactFormFromItsSender) {
  // Stops inside the open path value. A case completes it and departs from the built form in one
  // point, so a wrong "true" shows which rule was lost.
  const std::string head = "<EVENT type=\"file_drop\" kind=\"commune\" path=\"";
  struct Case {
    const char* label;
    std::string body, sender;
    bool want;
  };
  // An empty sender is refused even when the event names the same empty sender. The 40 characters
  // of "cut short" end at the "p" of the path attribute.
  const std::vector<Case> cases = {
      {"as built", file_drop_event("commune", "/w/a.md", "b2"), "b2", true},
      {"escaped values as built", file_drop_event("k&<>", "/w/\"a\"\r.md", "b&2"), "b&2", true},
      {"empty kind and path as built", file_drop_event("", "", "b2"), "b2", true},
      {"from names another", file_drop_event("commune", "/w/a.md", "boss"), "b2", false},
      {"empty sender", file_drop_event("commune", "/w/a.md", ""), "", false},
      {"extra attribute", head + "/w\" from=\"b2\" x=\"1\"></EVENT>", "b2", false},
      {"content", head + "/w\" from=\"b2\">x</EVENT>", "b2", false},
      {"raw line feed in the path", head + "/w\nx\" from=\"b2\"></EVENT>", "b2", false},
      {"raw CR in the path", head + "/w\rx\" from=\"b2\"></EVENT>", "b2", false},
      {"bare ampersand", head + "/w&x\" from=\"b2\"></EVENT>", "b2", false},
      {"entity escape_attr never writes", head + "/w&#39;\" from=\"b2\"></EVENT>", "b2", false},
      {"bare > in the path", head + "/w>x\" from=\"b2\"></EVENT>", "b2", false},
      {"attributes in another order",
       "<EVENT type=\"file_drop\" path=\"/w\" kind=\"commune\" from=\"b2\"></EVENT>", "b2", false},
      {"another type", "<EVENT type=\"alarm\" kind=\"commune\" path=\"/w\" from=\"b2\"></EVENT>",
       "b2", false},
      {"text after the end", file_drop_event("commune", "/w/a.md", "b2") + " ", "b2", false},
      {"cut short", file_drop_event("commune", "/w/a.md", "b2").substr(0, 40), "b2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_forwarded_file_drop(c.body, c.sender), c.want) << c.label;
  }
}

// Comparing the whole capture proves that the two events come out in call order with nothing
// between or after them.
TEST(RenderEvent, WritesWholeEventsToStdout) {
  testing::internal::CaptureStdout();
  render_event("a1", "a1", kPulse);
  render_event("a1", "b2", "x\ny");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, alarm(kT1, kT2, "hi") + msg("b2", "x<br>y"));
}

// Relaunched with standard output closed: the write must fail loudly.
QEL_TEST_HELPER(render_to_closed_stdout) {
  // Done in a process of its own, because closing standard output in the test runner would also
  // silence its later reports.
  std::fclose(stdout);
  try {
    render_event("a1", "b2", "lost");
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 0;
  }
  // Reached when render_event returned normally, meaning the lost write went unnoticed.
  return 1;
}

// Exit code 0 shows that the helper caught a FatalError; its text arrives through stderr, which is
// still open there.
TEST(RenderEvent, ClosedStdoutIsFatal) {
  Child child(helper_argv("render_to_closed_stdout", {}));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(child.err().starts_with("Failed to write to stdout: ")) << child.err();
}

}  // namespace
}  // namespace qel::test
