// The wire format of one agent-to-agent message: a 4-byte big-endian payload
// length, then that many bytes of UTF-8 text. One frame per connection,
// written by the connecting side; nothing travels back.
//
// The functions work on a Stream, a pair of read/write calls, so the same
// code runs over a socket and over bytes in memory. Pure apart from the
// stream they are given; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/socket.h"

namespace qel {

// The largest payload a reader accepts (16 MiB); a bigger announced length
// is refused before anything more is read.
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 16777216;

// A byte stream. `read` returns the bytes read (0 at end of stream); `write`
// the bytes accepted. Either may fail with an `interrupted` error, which the
// protocol retries. `flush` may be empty when the stream does not buffer.
struct Stream {
  std::function<std::expected<std::size_t, IoError>(std::span<char>)> read;
  std::function<std::expected<std::size_t, IoError>(std::span<const char>)> write;
  std::function<std::expected<void, IoError>()> flush;
  // Like `read`, but the bytes stay in the stream; may be empty when the
  // stream cannot look ahead.
  std::function<std::expected<std::size_t, IoError>(std::span<char>)> peek;
};

// A message text taken apart at its "__REPLY_TO__:<sender>\n" first line.
struct ReplySplit {
  std::string sender;  // empty when the text names none
  std::string body;
  friend bool operator==(const ReplySplit&, const ReplySplit&) = default;
};

// The text without the line feeds at its end (a message's body never ends
// in one once taken apart).
std::string_view trim_line_feeds(std::string_view s);

// Line feeds at the end of the body are dropped; a text with the prefix but
// no line feed after it stays whole as the body.
ReplySplit split_reply_to(std::string_view text);

// The message a listener takes apart when `from_id` sends `body` as a frame:
// split_reply_to of encode_message. A sender that stores the message itself
// stores these parts, so a message reads the same whichever way it went.
ReplySplit as_received(std::string_view from_id, std::string_view body);

// A stream over a connected socket; the socket must outlive it.
Stream socket_stream(Socket& socket);

// "__REPLY_TO__:<from_id>\n<body>\n", or "<body>\n" when `from_id` is empty.
std::string encode_message(std::string_view from_id, std::string_view body);
// The size of encode_message(from_id, body), without building it.
std::size_t payload_size(std::string_view from_id, std::string_view body);

// The 4-byte prefix value for a payload of `size` bytes; an invalid_input
// error when the size does not fit in 32 bits (never a wrapped length).
std::expected<std::uint32_t, IoError> frame_length(std::size_t size);

// Writes one frame (prefix and payload as one buffer, then flush) in full.
std::expected<void, IoError> write_message(Stream& stream, std::string_view from_id,
                                           std::string_view body);

// Reads one frame and returns its payload text. Errors: end_of_stream when
// the stream ends early; invalid_data for "Message too large: N bytes" (then
// nothing more is read) or a payload that is not strict UTF-8. The buffer
// grows as bytes arrive, so an announced length alone commits no memory.
std::expected<std::string, IoError> read_message(Stream& stream);

// read_message, except that the payload's last byte is only peeked: it stays
// in the stream, and the caller reads it once it has dealt with the message.
// On a socket this makes the end of a process that dies before then reset
// the connection instead of closing it normally, so the sender can tell. The
// stream must have `peek`.
std::expected<std::string, IoError> read_message_holding_last(Stream& stream);

}  // namespace qel
