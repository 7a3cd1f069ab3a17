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

// Room for the payload of `from_id` and `body` after `prefix` bytes.
std::size_t payload_room(std::size_t prefix, std::string_view from_id, std::string_view body) {
  return prefix + from_id.size() + body.size() + 15;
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
  out.reserve(payload_room(0, from_id, body));
  append_payload(out, from_id, body);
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
  std::optional<IoError> failed;
  std::exception_ptr thrown;
  while (payload.size() < n && !failed && !thrown) {
    const std::size_t have = payload.size();
    const std::size_t chunk = std::min<std::size_t>(n - have, std::max(have, kFirstChunk));
    // Read straight into the new room: no zero-filling of bytes about to be
    // overwritten. What a failed read leaves is cut off again; an exception
    // must not leave the callback, so it is carried out and raised after.
    payload.resize_and_overwrite(have + chunk, [&](char* data, std::size_t size) {
      try {
        if (auto r = read_exact(stream, std::span(data + have, size - have)); !r) {
          failed = r.error();
          return have;
        }
        return size;
      } catch (...) {
        thrown = std::current_exception();
        return have;
      }
    });
  }
  if (thrown) std::rethrow_exception(thrown);
  if (failed) return std::unexpected(*failed);
  if (auto fault = utf8_fault(payload)) {
    return std::unexpected(IoError{IoErrorKind::invalid_data, *fault});
  }
  return payload;
}

}  // namespace qel
