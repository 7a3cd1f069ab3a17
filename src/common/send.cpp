#include "common/send.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "common/agent_id.h"
#include "common/identity.h"
#include "common/kestery.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/pulse_text.h"
#include "common/registry.h"
#include "common/socket.h"
#include "common/spool.h"
#include "common/text.h"

namespace qel {

namespace {

// A registered process may read as having started up to this long after the
// row it wrote: its start time is rounded down to whole seconds, the row's to
// a second as well, and a wall clock stepped forward after the start moves
// the reading later. A process that started later still is another one that
// was given a dead listener's process id.
constexpr std::int64_t kStartSlackSecs = 5;

// A stored pid as the decimal number of a live process, or nothing.
std::optional<std::uint32_t> stored_process_id(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The listener a row names, once it is known to be the process that wrote
// the row and to be listening there: its pid is alive, it started no later
// than the row (a recycled pid started after it), and, where the system can
// tell, it holds the listening socket at that address (another agent's
// listener may since have been given a dead listener's port). Otherwise why
// not: each reason proves that no listener of this agent is behind the row,
// so removing it loses nothing.
std::expected<Ipv4Endpoint, std::string> check_row(const StoredRow& row) {
  const auto endpoint = parse_ipv4_endpoint(row.address);
  if (!endpoint || endpoint->ip != std::array<std::uint8_t, 4>{127, 0, 0, 1} ||
      endpoint->port == 0) {
    return std::unexpected("its address \"" + row.address + "\" is not 127.0.0.1:port");
  }
  const auto pid = stored_process_id(row.pid);
  if (!pid) return std::unexpected("its pid \"" + row.pid + "\" is not a process id");
  const std::string who = "pid " + row.pid;
  if (!is_process_alive(*pid)) return std::unexpected("its process (" + who + ") has ended");
  const auto registered = pt_timestamp_epoch(row.started);
  const auto began = process_start_time(*pid);
  if (registered && began && *began > *registered + kStartSlackSecs) {
    return std::unexpected(who + " is a process that started after the row was written");
  }
  if (owns_loopback_listener(*pid, endpoint->port) == false) {
    return std::unexpected(who + " does not listen at " + row.address);
  }
  return *endpoint;
}

enum class HandOver {
  taken,       // the listener closed the connection normally
  not_taken,   // a reset, an error, or a write that did not complete
  unanswered,  // the frame was written, but no close came in time
};

// Writes the frame, says that nothing more follows, and waits for the
// listener to close the connection: an orderly close means it read the whole
// frame and took it. The listener never writes, so anything it sends is
// skipped. The write and the wait each get the hand-over limit: a large frame
// is written only as fast as the listener reads it, and the wait that
// follows is then left whole for the listener to write the message out, so a
// listener that is merely slow with a large frame is not given up on while
// it writes (which would deliver it twice).
HandOver hand_to_listener(Socket& conn, std::string_view from_id, std::string_view body) {
  conn.set_deadline(Socket::Clock::now() + kHandOverLimit);
  Stream stream = socket_stream(conn);
  if (!write_message(stream, from_id, body)) return HandOver::not_taken;
  if (!shutdown_send(conn)) return HandOver::not_taken;
  conn.set_deadline(Socket::Clock::now() + kHandOverLimit);
  std::array<char, 64> sink{};
  for (;;) {
    auto n = recv_some(conn, sink);
    if (n) {
      if (*n == 0) return HandOver::taken;
      continue;
    }
    switch (n.error().kind) {
      case IoErrorKind::interrupted:
        continue;
      case IoErrorKind::timed_out:
        return HandOver::unanswered;
      default:
        return HandOver::not_taken;
    }
  }
}

// Stores the message in the target's spool, then resets `conn` (when open):
// the listener drops a frame whose sender reset, so the message goes one way
// only. The connection is reset whether or not the store went through: a
// sender that reports the message not stored must not leave the listener a
// frame it would still take.
std::expected<SendOutcome, std::string> spool_it(std::string_view to, std::string_view from_id,
                                                 std::string_view body,
                                                 const std::filesystem::path& kestery, Socket* conn,
                                                 std::string note) {
  // Stored as the listener would have taken it apart: rows are handed out
  // as they are stored, never taken apart again.
  const ReplySplit m = as_received(from_id, body);
  auto stored = insert_message(to, m.sender, m.body, kestery);
  if (conn) abort_connection(*conn);
  if (!stored) return std::unexpected(stored.error().text());
  return SendOutcome{Delivery::spool, std::move(note)};
}

}  // namespace

bool reads_as_own_alarm(std::string_view to, std::string_view from_id, std::string_view body) {
  return !from_id.empty() && from_id == to && body.starts_with(kPulsePrefix);
}

std::optional<std::string> message_fault(std::string_view to, std::string_view from_id,
                                         std::string_view body) {
  // Measured as it travels, so that whatever is stored could also have gone
  // to a listener as one frame.
  if (const std::size_t size = payload_size(from_id, body); size > MAX_MESSAGE_BYTES) {
    return "message too large: " + std::to_string(size) + " bytes (at most 16 MiB)";
  }
  if (!is_valid_utf8(from_id) || !is_valid_utf8(body)) {
    return std::string("the message is not valid UTF-8");
  }
  // Judged as the listener reads it: an empty sender id with a reply line at
  // the head of the body names its sender too.
  if (const ReplySplit m = as_received(from_id, body); reads_as_own_alarm(to, m.sender, m.body)) {
    return "a message from " + std::string(to) + " to itself may not begin with \"" +
           std::string(kPulsePrefix) + "\": only its alarms read so (kest alarm sets one)";
  }
  return std::nullopt;
}

std::expected<SendOutcome, std::string> deliver_message_noted(std::string_view to,
                                                              std::string_view from_id,
                                                              std::string_view body) {
  if (!is_valid_agent_id(to)) return std::unexpected(std::string("invalid agent id"));
  if (auto fault = message_fault(to, from_id, body)) return std::unexpected(std::move(*fault));
  const std::filesystem::path kestery = kestery_dir();
  const auto row = lookup_row(to, kestery);
  if (!row) return spool_it(to, from_id, body, kestery, nullptr, "no listener is registered");
  const auto target = check_row(*row);
  if (!target) {
    std::string note = "the registered listener is not usable: " + target.error();
    if (forget_row(to, *row, kestery)) note += "; its row was removed";
    return spool_it(to, from_id, body, kestery, nullptr, std::move(note));
  }
  auto conn = connect_with_timeout(*target, kConnectTimeout);
  if (!conn) {
    std::string note = "the listener at " + row->address + " could not be reached: " + conn.error();
    // It may have ended since the check; only then is its row stale.
    const auto pid = stored_process_id(row->pid);
    if (pid && !is_process_alive(*pid) && forget_row(to, *row, kestery)) {
      note += "; its row was removed";
    }
    return spool_it(to, from_id, body, kestery, nullptr, std::move(note));
  }
  switch (hand_to_listener(*conn, from_id, body)) {
    case HandOver::taken:
      return SendOutcome{Delivery::listener, "taken by the listener"};
    case HandOver::unanswered:
      return spool_it(to, from_id, body, kestery, &*conn, "the listener did not answer");
    case HandOver::not_taken:
      break;
  }
  return spool_it(to, from_id, body, kestery, &*conn, "the listener did not take it");
}

std::expected<Delivery, std::string> deliver_message(std::string_view to, std::string_view from_id,
                                                     std::string_view body) {
  auto outcome = deliver_message_noted(to, from_id, body);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return outcome->went;
}

void send_message(std::string_view to, std::string_view from_id, std::string_view body) {
  if (!is_valid_agent_id(to)) {
    std::fputs("send: invalid agent id, message dropped\n", stderr);
    std::fflush(stderr);
    return;
  }
  if (const auto fault = message_fault(to, from_id, body)) {
    std::fprintf(stderr, "send: %s, message dropped\n", fault->c_str());
    std::fflush(stderr);
    return;
  }
  try {
    (void)deliver_message(to, from_id, body);
  } catch (const std::exception&) {
    // Nothing to fall back to (no home, no memory): the message is lost, as
    // a failed spool insert loses it.
  }
}

}  // namespace qel
