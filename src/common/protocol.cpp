#include "common/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "common/text.h"

namespace qel {

namespace {

constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";

// Up-front room for a payload; beyond it the buffer doubles only as bytes
// actually arrive, so a peer that announces 16 MiB and stalls costs little
// memory. Frames up to this size take one allocation, which the allocator
// hands out again for the next frame of that size: fresh pages would cost a
// page fault each, far more than the copy itself on some virtual machines.
constexpr std::size_t kFirstChunk = 1024 * 1024;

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

void append_payload(std::string& out, std::string_view from_id, std::string_view body) {
  if (!from_id.empty()) out.append("__REPLY_TO__:").append(from_id).push_back('\n');
  out.append(body).push_back('\n');
}

// Room for the payload of `from_id` and `body` after `prefix` bytes: the
// 13 bytes of "__REPLY_TO__:" and the two line feeds make the 15.
std::size_t payload_room(std::size_t prefix, std::string_view from_id, std::string_view body) {
  return prefix + from_id.size() + body.size() + 15;
}

}  // namespace

Stream socket_stream(Socket& socket) {
  return Stream{
      [&socket](std::span<char> buf) { return recv_some(socket, buf); },
      [&socket](std::span<const char> data) { return send_some(socket, data); },
      {},
      [&socket](std::span<char> buf) { return peek_some(socket, buf); },
  };
}

std::string encode_message(std::string_view from_id, std::string_view body) {
  std::string out;
  out.reserve(payload_room(0, from_id, body));
  append_payload(out, from_id, body);
  return out;
}

std::size_t payload_size(std::string_view from_id, std::string_view body) {
  return (from_id.empty() ? 0 : 14 + from_id.size()) + body.size() + 1;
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
  // Prefix and payload go out as one buffer: one write call, and on a socket
  // with Nagle off one segment instead of a 4-byte one followed by the rest.
  std::string frame;
  frame.reserve(payload_room(4, from_id, body));
  frame.append(4, '\0');
  append_payload(frame, from_id, body);
  const auto length = frame_length(frame.size() - 4);
  if (!length) return std::unexpected(length.error());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(*length >> (24 - 8 * i));
  if (auto r = write_all(stream, frame); !r) return r;
  if (stream.flush) return stream.flush();
  return {};
}

namespace {

// Looks at the next byte without taking it.
std::expected<char, IoError> peek_byte(Stream& stream) {
  char c = 0;
  for (;;) {
    auto n = stream.peek(std::span(&c, 1));
    if (!n) {
      if (n.error().kind == IoErrorKind::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0)
      return std::unexpected(IoError{IoErrorKind::end_of_stream, "failed to fill whole buffer"});
    return c;
  }
}

// The 4-byte prefix: the payload's length, most significant byte first.
std::expected<std::uint32_t, IoError> read_length(Stream& stream) {
  std::array<char, 4> prefix{};
  if (auto r = read_exact(stream, prefix); !r) return std::unexpected(r.error());
  std::uint32_t n = 0;
  for (const char c : prefix) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

// The first `taken` bytes of a payload of `length` bytes, in a buffer that
// grows as they arrive (see kFirstChunk).
std::expected<std::string, IoError> read_payload(Stream& stream, std::size_t taken,
                                                 std::size_t length) {
  std::string payload;
  payload.reserve(std::min(length, kFirstChunk));
  std::optional<IoError> failed;
  std::exception_ptr thrown;
  while (payload.size() < taken && !failed && !thrown) {
    const std::size_t have = payload.size();
    const std::size_t chunk = std::min<std::size_t>(taken - have, std::max(have, kFirstChunk));
    const std::size_t want = have + chunk;
    // Read straight into the new room: no zero-filling of bytes about to be
    // overwritten. What a failed read leaves is cut off again; an exception
    // must not leave the callback, so it is carried out and raised after.
    // The size handed to the callback is not used: libstdc++ 12 passes the
    // grown capacity there whenever it reallocates, which would make the read
    // wait for bytes past the end of the frame. `want` is what was asked for,
    // and the buffer holds at least that much.
    payload.resize_and_overwrite(want, [&](char* data, std::size_t) {
      try {
        if (auto r = read_exact(stream, std::span(data + have, chunk)); !r) {
          failed = r.error();
          return have;
        }
        return want;
      } catch (...) {
        thrown = std::current_exception();
        return have;
      }
    });
  }
  if (thrown) std::rethrow_exception(thrown);
  if (failed) return std::unexpected(*failed);
  return payload;
}

std::expected<std::string, IoError> read_frame(Stream& stream, bool hold_last) {
  // 1. The length.
  const auto length = read_length(stream);
  if (!length) return std::unexpected(length.error());
  const std::uint32_t n = *length;
  // 2. Too large: refused before any of the payload is read.
  if (n > MAX_MESSAGE_BYTES) {
    return std::unexpected(
        IoError{IoErrorKind::invalid_data, "Message too large: " + std::to_string(n) + " bytes"});
  }
  // 3. The bytes read outright; a held last byte is only peeked after them.
  const std::size_t taken = (hold_last && n > 0) ? n - 1 : n;
  auto payload = read_payload(stream, taken, n);
  if (!payload) return payload;
  // 4. The held last byte, left in the stream.
  if (taken < n) {
    auto last = peek_byte(stream);
    if (!last) return std::unexpected(last.error());
    payload->push_back(*last);
  }
  // 5. The payload must be strict UTF-8.
  if (auto fault = utf8_fault(*payload)) {
    return std::unexpected(IoError{IoErrorKind::invalid_data, *fault});
  }
  return payload;
}

}  // namespace

std::expected<std::string, IoError> read_message(Stream& stream) {
  return read_frame(stream, false);
}

std::expected<std::string, IoError> read_message_holding_last(Stream& stream) {
  return read_frame(stream, true);
}

std::string_view trim_line_feeds(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

ReplySplit split_reply_to(std::string_view text) {
  if (text.starts_with(kReplyPrefix)) {
    const std::string_view rest = text.substr(kReplyPrefix.size());
    if (const std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
      return {std::string(rest.substr(0, lf)), std::string(trim_line_feeds(rest.substr(lf + 1)))};
    }
  }
  return {std::string(), std::string(trim_line_feeds(text))};
}

ReplySplit as_received(std::string_view from_id, std::string_view body) {
  return split_reply_to(encode_message(from_id, body));
}

}  // namespace qel
