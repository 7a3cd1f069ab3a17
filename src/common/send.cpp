#include "common/send.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "common/kestery.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/socket.h"
#include "common/spool.h"

namespace qel {

namespace {

// The target did not accept: drop its row if the listed process is gone.
void forget_if_dead(std::string_view to, const std::filesystem::path& kestery) {
  const auto pid = lookup_pid(to, kestery);
  if (pid && !is_process_alive(*pid)) (void)unregister_agent(to, kestery);
}

}  // namespace

std::expected<Delivery, std::string> deliver_message(std::string_view to, std::string_view from_id,
                                                     std::string_view body) {
  if (!is_valid_agent_id(to)) return std::unexpected(std::string("invalid agent id"));
  const std::filesystem::path kestery = kestery_dir();
  if (const auto address = lookup_address(to, kestery)) {
    if (const auto endpoint = parse_ipv4_endpoint(*address)) {
      auto conn = connect_with_timeout(*endpoint, kConnectTimeout);
      if (conn) {
        Stream stream = socket_stream(*conn);
        if (write_message(stream, from_id, body)) return Delivery::listener;
      } else {
        forget_if_dead(to, kestery);
      }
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
  try {
    (void)deliver_message(to, from_id, body);
  } catch (const std::exception&) {
    // Nothing to fall back to (no home, no memory): the message is lost, as
    // a failed spool insert loses it.
  }
}

}  // namespace qel
