// Feeds arbitrary bytes to read_message as if a local process had sent them,
// and checks the outcome against a plain re-reading of the same bytes: a
// frame is accepted exactly when its whole payload is there, within the size
// limit and strict UTF-8, and the reader never asks for a byte past the frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "common/protocol.h"
#include "support/utf8_reference.h"

namespace {

[[noreturn]] void fail() {
  __builtin_trap();
}

void check(bool ok) {
  if (!ok) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // What a careful reader must conclude from these bytes.
  std::uint64_t announced = 0;
  for (std::size_t i = 0; i < 4 && i < size; ++i) announced = (announced << 8) | data[i];
  const bool has_prefix = size >= 4;
  const bool too_large = has_prefix && announced > qel::MAX_MESSAGE_BYTES;
  // The end of the frame in the input; the prefix alone when it is refused.
  const std::uint64_t frame_end = !has_prefix ? 4 : too_large ? 4 : 4 + announced;

  // Hand the bytes out in uneven pieces, with every third call interrupted,
  // so the retry and reassembly paths run too. The step depends only on the
  // input, which keeps every run reproducible.
  const std::size_t step = 1 + size % 13;
  std::size_t pos = 0;
  std::size_t calls = 0;
  qel::Stream stream{
      [&](std::span<char> buf) -> std::expected<std::size_t, qel::IoError> {
        if (++calls % 3 == 0)
          return std::unexpected(qel::IoError{qel::IoErrorKind::interrupted, "EINTR"});
        // A request for bytes beyond the frame would take the next sender's
        // bytes (or block on a silent peer): never allowed, even when the
        // stream happens to have fewer bytes to give.
        check(!buf.empty());
        check(pos + buf.size() <= frame_end);
        const std::size_t n = std::min({buf.size(), size - pos, step});
        std::memcpy(buf.data(), data + pos, n);
        pos += n;
        return n;
      },
      [](std::span<const char>) -> std::expected<std::size_t, qel::IoError> {
        fail();  // reading a frame never writes
      },
      {},
      [&](std::span<char> buf) -> std::expected<std::size_t, qel::IoError> {
        // Looking ahead past the frame is as wrong as reading past it.
        check(!buf.empty());
        check(pos + buf.size() <= frame_end);
        const std::size_t n = std::min({buf.size(), size - pos, step});
        std::memcpy(buf.data(), data + pos, n);
        return n;
      },
  };

  // Odd-sized inputs take the form that leaves the frame's last byte in the
  // stream, as the listener reads.
  const bool hold_last = size % 2 == 1;
  const auto got = hold_last ? qel::read_message_holding_last(stream) : qel::read_message(stream);

  if (!has_prefix) {
    check(!got && got.error().kind == qel::IoErrorKind::end_of_stream);
    return 0;
  }
  if (too_large) {
    check(!got && got.error().kind == qel::IoErrorKind::invalid_data);
    check(got.error().message == "Message too large: " + std::to_string(announced) + " bytes");
    check(pos == 4);
    return 0;
  }
  if (size < frame_end) {
    check(!got && got.error().kind == qel::IoErrorKind::end_of_stream);
    check(pos == size);
    return 0;
  }
  check(pos == (hold_last && announced > 0 ? frame_end - 1 : frame_end));
  const std::string_view payload = input.substr(4, announced);
  if (qel::test::reference_utf8_valid(payload)) {
    check(got.has_value());
    check(got->size() == announced && announced <= qel::MAX_MESSAGE_BYTES);
    check(*got == payload);
  } else {
    check(!got && got.error().kind == qel::IoErrorKind::invalid_data);
  }
  return 0;
}
