#include "common/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace qel {

namespace {

// Up-front reservation for a payload; beyond it the buffer doubles only as
// bytes actually arrive, so a peer that announces 16 MiB and stalls costs
// little memory.
constexpr std::size_t kFirstChunk = 64 * 1024;

std::expected<void, IoError> read_exact(Stream& stream, std::span<char> out) {
  while (!out.empty()) {
    auto n = stream.read(out);
    if (!n) {
      if (n.error().kind == IoErrorKind::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0)
      return std::unexpected(IoError{IoErrorKind::end_of_stream, "failed to fill whole buffer"});
    out = out.subspan(*n);
  }
  return {};
}

std::expected<void, IoError> write_all(Stream& stream, std::span<const char> data) {
  while (!data.empty()) {
    auto n = stream.write(data);
    if (!n) {
      if (n.error().kind == IoErrorKind::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0)
      return std::unexpected(IoError{IoErrorKind::write_zero, "failed to write whole buffer"});
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

// The sequence that starts at the non-ASCII byte s[i], by the strict rules
// of text.h: its length when well formed; else the length of its ill-formed
// prefix (1..3), or `truncated` when the input ends inside a sequence that
// was well formed so far.
struct Sequence {
  std::size_t len = 0;
  bool ok = false;
  bool truncated = false;
};

Sequence check_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false, false};
  }
  return {len, true, false};
}

// The decoder's description of the first fault in `s`, or nothing if valid.
// Runs of ASCII are skipped eight bytes at a time: payloads are mostly
// ASCII and can be 16 MiB long.
std::optional<std::string> utf8_fault(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t word = 0;
    if (s.size() - i >= sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = check_sequence(s, i);
    if (seq.ok) {
      i += seq.len;
    } else if (seq.truncated) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    } else {
      return "invalid utf-8 sequence of " + std::to_string(seq.len) + " bytes from index " +
             std::to_string(i);
    }
  }
  return std::nullopt;
}

}  // namespace

Stream socket_stream(Socket& socket) {
  return Stream{
      [&socket](std::span<char> buf) { return recv_some(socket, buf); },
      [&socket](std::span<const char> data) { return send_some(socket, data); },
      {},
  };
}

std::string encode_message(std::string_view from_id, std::string_view body) {
  std::string out;
  if (!from_id.empty()) {
    out.reserve(from_id.size() + body.size() + 15);
    out.append("__REPLY_TO__:").append(from_id).push_back('\n');
  }
  out.append(body).push_back('\n');
  return out;
}

std::expected<std::uint32_t, IoError> frame_length(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        IoError{IoErrorKind::invalid_input,
                "Message too large to frame: " + std::to_string(size) + " bytes"});
  }
  return static_cast<std::uint32_t>(size);
}

std::expected<void, IoError> write_message(Stream& stream, std::string_view from_id,
                                           std::string_view body) {
  const std::string payload = encode_message(from_id, body);
  const auto length = frame_length(payload.size());
  if (!length) return std::unexpected(length.error());
  const std::array<char, 4> prefix = {static_cast<char>(*length >> 24),
                                      static_cast<char>(*length >> 16),
                                      static_cast<char>(*length >> 8), static_cast<char>(*length)};
  if (auto r = write_all(stream, prefix); !r) return r;
  if (auto r = write_all(stream, payload); !r) return r;
  if (stream.flush) return stream.flush();
  return {};
}

std::expected<std::string, IoError> read_message(Stream& stream) {
  std::array<char, 4> prefix{};
  if (auto r = read_exact(stream, prefix); !r) return std::unexpected(r.error());
  std::uint32_t n = 0;
  for (const char c : prefix) n = (n << 8) | static_cast<unsigned char>(c);
  if (n > MAX_MESSAGE_BYTES) {
    return std::unexpected(
        IoError{IoErrorKind::invalid_data, "Message too large: " + std::to_string(n) + " bytes"});
  }
  std::string payload;
  payload.reserve(std::min<std::size_t>(n, kFirstChunk));
  while (payload.size() < n) {
    const std::size_t have = payload.size();
    const std::size_t chunk = std::min<std::size_t>(n - have, std::max(have, kFirstChunk));
    payload.resize(have + chunk);
    if (auto r = read_exact(stream, std::span(payload).subspan(have)); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto fault = utf8_fault(payload)) {
    return std::unexpected(IoError{IoErrorKind::invalid_data, *fault});
  }
  return payload;
}

}  // namespace qel
