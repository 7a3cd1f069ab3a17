/*
 * Tests the message framing, a 4-byte big-endian length followed by a UTF-8 payload, along with
 * endpoint parsing and the splitting of sender and body. MemoryStream stands in for a connection:
 * a test sets its input and step limits, passes its Stream to the reader or writer, then checks
 * the result and how many bytes were taken. Short steps and simulated interrupts make the code
 * under test retry and resume. The tables pair each input with the exact value or error expected.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "common/text.h"
#include "support/utf8_reference.h"

namespace qel::test {
namespace {

using namespace std::string_literals;

// Bytes in memory behind a Stream. Reads hand out at most `read_step` bytes;
// with `interrupt` every other call fails as a signal would. Writes accept at
// most `write_step` bytes. Records the largest buffer a read asked to fill.
struct MemoryStream {
  explicit MemoryStream(std::string in = {}) : input(std::move(in)) {}
  std::string input;
  // Next unread byte of input. Only a successful read moves it, so after a call it tells how much
  // the reader consumed.
  std::size_t pos = 0;
  std::string output;
  std::size_t read_step = std::numeric_limits<std::size_t>::max();
  std::size_t write_step = std::numeric_limits<std::size_t>::max();
  bool interrupt = false;
  // Counts calls while interrupt is set, shared by the stream's read, write and last callback.
  std::size_t calls = 0;
  std::size_t largest_request = 0;

  // The old count decides, so the first call fails, the second passes, the third fails and so on.
  // One immediate retry is therefore enough.
  bool cut() { return interrupt && (calls++ % 2 == 0); }

  // The callbacks hold this pointer, so the MemoryStream must outlive the returned Stream and stay
  // where it is.
  Stream stream() {
    return Stream{
        [this](std::span<char> buf) -> std::expected<std::size_t, IoError> {
          // The failure comes before any byte moves, so a retry neither loses nor repeats data.
          if (cut()) return std::unexpected(IoError{IoErrorKind::interrupted, "EINTR"});
          largest_request = std::max(largest_request, buf.size());
          // With the input used up, n is 0, which is how a read reports the end of the stream.
          const std::size_t n = std::min({buf.size(), input.size() - pos, read_step});
          std::copy_n(input.data() + pos, n, buf.data());
          pos += n;
          return n;
        },
        [this](std::span<const char> data) -> std::expected<std::size_t, IoError> {
          if (cut()) return std::unexpected(IoError{IoErrorKind::interrupted, "EINTR"});
          const std::size_t n = std::min(data.size(), write_step);
          output.append(data.data(), n);
          return n;
        },
        {},
        [this](std::span<char> buf) -> std::expected<std::size_t, IoError> {
          if (cut()) return std::unexpected(IoError{IoErrorKind::interrupted, "EINTR"});
          // Copies like a read but leaves pos alone, so the same bytes can be read again
          // afterwards.
          const std::size_t n = std::min({buf.size(), input.size() - pos, read_step});
          std::copy_n(input.data() + pos, n, buf.data());
          return n;
        },
    };
  }
};

// n is written as given and not checked against the payload, so tests can announce more or fewer
// bytes than follow. frame(3, "nx\n") starts with 00 00 00 03.
std::string frame(std::uint32_t n, const std::string& payload) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         payload;
}

TEST(Protocol, WritesFramesByteForByte) {
  struct Case {
    const char* label;
    std::string from, body, wire;
  };
  // The length covers the sender line and the final line feed but not the prefix itself. For
  // sender ab and body c that is 13 bytes of marker, 2 of sender, a line feed, 1 of body and a
  // line feed: 18, or 0x12.
  const std::vector<Case> cases = {
      {"no sender", "", "hi", "\x00\x00\x00\x03hi\n"s},
      {"with sender", "ab", "c", "\x00\x00\x00\x12__REPLY_TO__:ab\nc\n"s},
      {"empty", "", "", "\x00\x00\x00\x01\n"s},
      {"length counts bytes", "", "\xC3\xA9", "\x00\x00\x00\x03\xC3\xA9\n"s},
      {"body with newlines", "x", "a\nb", "\x00\x00\x00\x13__REPLY_TO__:x\na\nb\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool choppy : {false, true}) {
      SCOPED_TRACE(choppy ? "one byte per write, interrupted" : "whole writes");
      MemoryStream m;
      // The comma joins both assignments into one statement, so both depend on choppy.
      if (choppy) m.write_step = 1, m.interrupt = true;
      Stream s = m.stream();
      ASSERT_TRUE(write_message(s, c.from, c.body).has_value());
      EXPECT_EQ(m.output, c.wire);
      // Dropping the 4 prefix bytes leaves the payload, which encode_message and payload_size must
      // agree on with the written frame.
      EXPECT_EQ(encode_message(c.from, c.body), c.wire.substr(4));
      EXPECT_EQ(payload_size(c.from, c.body), c.wire.size() - 4);
    }
  }
}

TEST(Protocol, ReadsWhatWasWritten) {
  MemoryStream out;
  Stream ws = out.stream();
  const std::string body(200000, 'z');
  ASSERT_TRUE(write_message(ws, "me", body).has_value());
  // Steps 1 and 7 spread even the prefix over several reads; the last one exceeds the whole frame,
  // so only the reader's own buffer sizes limit a read.
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE("read step " + std::to_string(step));
    MemoryStream in(out.output);
    in.read_step = step;
    in.interrupt = true;
    Stream rs = in.stream();
    const auto text = read_message(rs);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, "__REPLY_TO__:me\n" + body + "\n");
    EXPECT_EQ(in.pos, in.input.size());
  }
}

// Every payload size across the reader's boundaries (its first 1 MiB chunk,
// each doubling after it, the 16 MiB limit) is read whole and not one byte
// further: the bytes of a following frame stay in the stream.
TEST(Protocol, ReadsEverySizeUpToTheLimitExactly) {
  constexpr std::size_t MiB = 1024 * 1024;
  const std::vector<std::size_t> sizes = {
      0,           1,       MiB - 1,     MiB,         MiB + 1,      MiB + MiB / 2, 2 * MiB,
      2 * MiB + 1, 3 * MiB, 4 * MiB + 5, 8 * MiB + 3, 16 * MiB - 1, 16 * MiB,
  };
  // A valid frame placed right behind the tested one, so that reading too far moves pos instead of
  // hitting the end of the input.
  const std::string next = frame(3, "nx\n");
  // Reads in pieces that fit no boundary, and reads as large as asked; the
  // listener's form (last byte held back) with the latter.
  const std::vector<std::pair<std::size_t, bool>> ways = {
      {std::size_t{64} * 1024 + 3, false}, {std::numeric_limits<std::size_t>::max(), true}};
  for (const std::size_t n : sizes) {
    std::string payload(n, 'p');
    // Markers at every 4093rd byte break up the uniform filler, so a piece stored at the wrong
    // offset shows up in the comparison.
    for (std::size_t i = 0; i < n; i += 4093) payload[i] = static_cast<char>('a' + i % 26);
    for (const auto& [step, hold] : ways) {
      SCOPED_TRACE("payload " + std::to_string(n) + " bytes, read step " + std::to_string(step) +
                   (hold ? ", last byte held" : ""));
      MemoryStream m(frame(static_cast<std::uint32_t>(n), payload) + next);
      m.read_step = step;
      Stream s = m.stream();
      const auto got = hold ? read_message_holding_last(s) : read_message(s);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Compared inside EXPECT_TRUE so that a failure does not print payloads of up to 16 MiB.
      EXPECT_TRUE(*got == payload);
      // The holding form leaves one payload byte unread although it returns the full text: for n =
      // 1 pos is 4, not 5. An empty payload has no byte to hold, so pos is 4 in both forms.
      EXPECT_EQ(m.pos, 4 + n - (hold && n > 0 ? 1 : 0))
          << "the reader must stop at the end of its frame";
    }
  }
}

TEST(Protocol, RefusesBadFrames) {
  struct Case {
    const char* label;
    std::string input;
    std::optional<std::string> text;  // the payload, or nothing for an error
    // Kind and message are compared only when text is empty, so the rows that succeed leave them
    // blank.
    IoErrorKind kind = IoErrorKind::io;
    std::string message;
    std::size_t consumed;  // bytes taken from the stream
  };
  const std::string max_payload(MAX_MESSAGE_BYTES, 'a');
  // The consumed counts show when each refusal happens. A length over the limit is refused after
  // the 4 prefix bytes, before any payload is read. Bad UTF-8 is reported once the whole payload
  // is in: the 4-byte payload with a broken end consumes 8 bytes. A stream that ends early
  // consumes whatever was there, 4 + 3 = 7 for the frame announcing 10.
  const std::vector<Case> cases = {
      {"empty payload", frame(0, ""), "", {}, "", 4},
      {"exactly 16 MiB",
       frame(0x01000000, max_payload),
       max_payload,
       {},
       "",
       4 + max_payload.size()},
      {"one byte over",
       frame(0x01000001, "abc"),
       {},
       IoErrorKind::invalid_data,
       "Message too large: 16777217 bytes",
       4},
      {"largest prefix",
       frame(0xFFFFFFFF, "abc"),
       {},
       IoErrorKind::invalid_data,
       "Message too large: 4294967295 bytes",
       4},
      {"empty stream", "", {}, IoErrorKind::end_of_stream, "failed to fill whole buffer", 0},
      {"ends inside prefix",
       "\x00\x00"s,
       {},
       IoErrorKind::end_of_stream,
       "failed to fill whole buffer",
       2},
      {"ends inside payload",
       frame(10, "abc"),
       {},
       IoErrorKind::end_of_stream,
       "failed to fill whole buffer",
       7},
      {"byte 0xFF",
       frame(1, "\xFF"),
       {},
       IoErrorKind::invalid_data,
       "invalid utf-8 sequence of 1 bytes from index 0",
       5},
      {"broken 3-byte sequence",
       frame(4, "ok\xE2\x82"),
       {},
       IoErrorKind::invalid_data,
       "incomplete utf-8 byte sequence from index 2",
       8},
      {"bad third byte",
       frame(3,
             "\xE2\x82"
             "A"),
       {},
       IoErrorKind::invalid_data,
       "invalid utf-8 sequence of 2 bytes from index 0",
       7},
      {"overlong NUL",
       frame(3, "x\xC0\x80"),
       {},
       IoErrorKind::invalid_data,
       "invalid utf-8 sequence of 1 bytes from index 1",
       7},
      {"surrogate",
       frame(3, "\xED\xA0\x80"),
       {},
       IoErrorKind::invalid_data,
       "invalid utf-8 sequence of 1 bytes from index 0",
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream m(c.input);
    Stream s = m.stream();
    const auto got = read_message(s);
    EXPECT_EQ(m.pos, c.consumed);
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(*got == *c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

// The reader's validator must agree with an independent reference on every
// payload, and name the same first bad index. Bytes are drawn from the
// boundaries of the UTF-8 ranges so that most strings hit an edge.
TEST(Protocol, Utf8CheckAgreesWithTextRules) {
  // The s suffix keeps the length of the literal; as a plain C string it would end at the leading
  // NUL.
  const std::string alphabet =
      "\x00\x41\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC2\xDF\xE0\xE1\xED\xEF\xF0\xF4\xF5\xFF"s;
  // A fixed seed makes a failing payload come up again on the next run.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 24);
  for (int n = 0; n < 20000; ++n) {
    std::string payload(length(rng), 'a');
    for (char& ch : payload) {
      // About two bytes in three are drawn from the alphabet; the rest stay a, which leaves valid
      // stretches so that the first bad index varies.
      if (rng() % 3 != 0) ch = alphabet[pick(rng)];
    }
    SCOPED_TRACE(::testing::PrintToString(payload));
    MemoryStream m(frame(static_cast<std::uint32_t>(payload.size()), payload));
    Stream s = m.stream();
    const auto got = read_message(s);
    const std::size_t bad = reference_first_invalid_utf8(payload);
    // The reference returns npos for valid text, so success and npos must go together.
    ASSERT_EQ(got.has_value(), bad == std::string::npos);
    if (!got) {
      const std::string& msg = got.error().message;
      // The words before the number matter: a bare "1" would also match a message ending in 11.
      ASSERT_TRUE(msg.ends_with(" from index " + std::to_string(bad))) << msg;
    }
  }
}

// A peer that announces a huge frame and then trickles bytes must not make
// the reader ask for (and so allocate) the whole announced size up front:
// at most the first 1 MiB, a sixteenth of the limit.
TEST(Protocol, BufferGrowsOnlyWithArrivedBytes) {
  // The prefix announces the full 16 MiB, which is allowed, but only 100 bytes follow, so the read
  // has to fail at the end of the stream and not at the length check.
  MemoryStream m(frame(MAX_MESSAGE_BYTES, std::string(100, 'a')));
  Stream s = m.stream();
  const auto got = read_message(s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, IoErrorKind::end_of_stream);
  EXPECT_LE(m.largest_request, std::size_t{1024 * 1024});
}

TEST(Protocol, WriteFailures) {
  struct Case {
    const char* label;
    std::function<std::expected<std::size_t, IoError>(std::span<const char>)> write;
    IoErrorKind kind;
  };
  // A write that accepts 0 bytes without an error has to count as a failure, or a loop that
  // retries the remainder would never end.
  const std::vector<Case> cases = {
      {"accepts nothing", [](std::span<const char>) { return std::size_t{0}; },
       IoErrorKind::write_zero},
      {"peer gone",
       [](std::span<const char>) -> std::expected<std::size_t, IoError> {
         return std::unexpected(IoError{IoErrorKind::io, "Broken pipe"});
       },
       IoErrorKind::io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int writes = 0;
    bool flushed = false;
    // Only the write and flush callbacks are filled in, since write_message is the sole user of
    // this stream. The flags show how far it got.
    Stream s{{},
             [&](std::span<const char> d) {
               ++writes;
               return c.write(d);
             },
             [&]() -> std::expected<void, IoError> {
               flushed = true;
               return {};
             },
             {}};
    const auto r = write_message(s, "a", "b");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(writes, 1) << "the payload must not follow a failed prefix";
    // A flush after a failed write would suggest that the message had gone out.
    EXPECT_FALSE(flushed);
  }
}

TEST(Protocol, FrameLengthRefusesWhatDoesNotFit) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The largest length that four bytes can hold is still accepted. The step to kMax + 1 relies on
  // a size_t wider than 32 bits, where the sum is 4294967296 and does not wrap to 0.
  ASSERT_TRUE(frame_length(kMax).has_value());
  EXPECT_EQ(*frame_length(kMax), 0xFFFFFFFFu);
  const auto over = frame_length(kMax + 1);
  ASSERT_FALSE(over.has_value());
  // This is the caller's input being refused, unlike invalid_data, which the reader reports for a
  // bad frame.
  EXPECT_EQ(over.error().kind, IoErrorKind::invalid_input);
  EXPECT_EQ(over.error().message, "Message too large to frame: 4294967296 bytes");
}

TEST(Ipv4Endpoint, ParsesStrictly) {
  struct Case {
    const char* text;
    std::optional<Ipv4Endpoint> want;
  };
  // Exactly four parts of 0 to 255 and a port of 0 to 65535, with nothing around them. Leading
  // zeros are refused here, though parse_pid accepts them.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", Ipv4Endpoint{{127, 0, 0, 1}, 8080}},
      {"0.0.0.0:0", Ipv4Endpoint{{0, 0, 0, 0}, 0}},
      {"255.255.255.255:65535", Ipv4Endpoint{{255, 255, 255, 255}, 65535}},
      {"127.0.0.1:65536", std::nullopt},
      {"256.0.0.1:1", std::nullopt},
      {"127.0.0.01:1", std::nullopt},
      {"127.0.0.1:01", std::nullopt},
      {"127.0.0:1", std::nullopt},
      {"127.0.0.1.1:1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":80", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {"localhost:80", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4_endpoint(c.text), c.want);
    if (c.want) {
      EXPECT_EQ(endpoint_text(*c.want), c.text);
    }
  }
}

TEST(SplitReplyTo, Parts) {
  struct Case {
    const char* label;
    std::string text;
    ReplySplit want;
  };
  // The sender runs from the marker to the first line feed; without that line feed the text is all
  // body. Every trailing line feed of the body goes, so "hello\n\n" becomes "hello", while inner
  // ones and a carriage return stay. An empty sender and a missing marker both give "", so the
  // result does not tell them apart.
  const std::vector<Case> cases = {
      {"sender and trailing line feeds", "__REPLY_TO__:b2\nhello\n\n", {"b2", "hello"}},
      {"no prefix", "hello\n", {"", "hello"}},
      {"prefix without line feed stays whole", "__REPLY_TO__:b2", {"", "__REPLY_TO__:b2"}},
      {"empty sender", "__REPLY_TO__:\nhi", {"", "hi"}},
      {"carriage return kept", "__REPLY_TO__:b2\nline\r\n", {"b2", "line\r"}},
      {"inner line feeds kept", "__REPLY_TO__:b2\na\nb\n", {"b2", "a\nb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(split_reply_to(c.text), c.want);
  }
}

}  // namespace
}  // namespace qel::test
