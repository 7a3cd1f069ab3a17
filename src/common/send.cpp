#include "common/send.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "common/kestery.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/socket.h"
#include "common/spool.h"
#include "common/text.h"

namespace qel {

namespace {

// The target did not accept: drop its row if the listed process is gone.
void forget_if_dead(std::string_view to, const std::filesystem::path& kestery) {
  const auto pid = lookup_pid(to, kestery);
  if (pid && !is_process_alive(*pid)) (void)unregister_agent(to, kestery);
}

enum class HandOver {
  taken,       // the listener closed the connection normally
  not_taken,   // a reset, an error, or a write that did not complete
  unanswered,  // the frame was written, but no close came in time
};

// Writes the frame, says that nothing more follows, and waits for the
// listener to close the connection: an orderly close means it read the whole
// frame and took it. The listener never writes, so anything it sends is
// skipped.
HandOver hand_to_listener(Socket& conn, std::string_view from_id, std::string_view body) {
  conn.set_deadline(Socket::Clock::now() + kHandOverLimit);
  Stream stream = socket_stream(conn);
  if (!write_message(stream, from_id, body)) return HandOver::not_taken;
  if (!shutdown_send(conn)) return HandOver::not_taken;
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

// An unanswered frame counts as delivered while the listener it went to
// lives: it may still take it, and spooling it too could deliver it twice.
// That listener is gone once the registry no longer lists its address (a
// listener that ends answers every connection first, or its row is gone
// because it died) or lists a process that has ended. A dead listener never
// takes the frame, yet its port may go on accepting: under Wine the
// listening socket of a killed listener has been seen to outlive it, the
// kernel completing connections and buffering frames that nobody will read.
// Only a registry that could be read counts as evidence: when it cannot,
// the frame is trusted to the listener, as any unanswered frame once was.
bool listener_may_take(std::string_view to, const std::filesystem::path& kestery,
                       std::string_view address) {
  const auto rows = list_agents(kestery);
  if (!rows) return true;
  const auto row = std::ranges::find(*rows, to, &AgentRow::id);
  if (row == rows->end() || row->address != address) return false;
  const auto pid = process_id(row->pid);
  return !pid || is_process_alive(*pid);
}

}  // namespace

std::optional<std::string> message_fault(std::string_view from_id, std::string_view body) {
  if (!is_valid_utf8(from_id) || !is_valid_utf8(body)) {
    return std::string("the message is not valid UTF-8");
  }
  return std::nullopt;
}

std::expected<Delivery, std::string> deliver_message(std::string_view to, std::string_view from_id,
                                                     std::string_view body) {
  if (!is_valid_agent_id(to)) return std::unexpected(std::string("invalid agent id"));
  if (auto fault = message_fault(from_id, body)) return std::unexpected(std::move(*fault));
  const std::filesystem::path kestery = kestery_dir();
  if (const auto address = lookup_address(to, kestery)) {
    if (const auto endpoint = parse_ipv4_endpoint(*address)) {
      if (auto conn = connect_with_timeout(*endpoint, kConnectTimeout)) {
        switch (hand_to_listener(*conn, from_id, body)) {
          case HandOver::taken:
            return Delivery::listener;
          case HandOver::unanswered:
            if (listener_may_take(to, kestery, *address)) return Delivery::listener;
            break;
          case HandOver::not_taken:
            break;
        }
      }
      // Refused, or not taken: a listener that has died leaves its row.
      forget_if_dead(to, kestery);
    }
  }
  if (auto stored = insert_message(to, from_id, body, kestery); !stored) {
    return std::unexpected(stored.error().text());
  }
  return Delivery::spool;
}

void send_message(std::string_view to, std::string_view from_id, std::string_view body) {
  if (!is_valid_agent_id(to)) {
    std::fputs("send: invalid agent id, message dropped\n", stderr);
    std::fflush(stderr);
    return;
  }
  if (message_fault(from_id, body)) {
    std::fputs("send: message is not valid UTF-8, message dropped\n", stderr);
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
