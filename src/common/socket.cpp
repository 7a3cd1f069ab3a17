/*
 * Converts IPv4 endpoints between text and bytes and holds the parts of the socket module that
 * need no system call of their own. Moving a Socket hands over its handle and deadline together,
 * leaving one owner to close the handle. Both address queries go through socket_endpoint, which
 * each platform implements.
 */
#include "common/socket.h"

#include <charconv>
#include <cstring>

namespace qel {

namespace {

// A decimal number of 1..max_digits digits, no sign, no leading zero unless
// it is the single digit 0, at most `limit`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::size_t max_digits,
                                           std::uint32_t limit) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so "12x" parses as 12 and only the end check
  // rejects it.
  if (ec != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Ipv4Endpoint> parse_ipv4_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal(text.substr(colon + 1), 5, 65535);
  if (!port) return std::nullopt;
  Ipv4Endpoint out;
  out.port = static_cast<std::uint16_t>(*port);
  std::string_view rest = text.substr(0, colon);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = rest.find('.');
    // A dot must follow the first three octets and not the fourth: "1.2.3" fails at i = 2,
    // "1.2.3.4.5" at i = 3.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    const auto octet = parse_decimal(rest.substr(0, dot), 3, 255);
    if (!octet) return std::nullopt;
    out.ip[i] = static_cast<std::uint8_t>(*octet);
    rest = (dot == std::string_view::npos) ? std::string_view() : rest.substr(dot + 1);
  }
  return out;
}

std::string endpoint_text(const Ipv4Endpoint& endpoint) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(endpoint.ip[i]);
  }
  return out + ":" + std::to_string(endpoint.port);
}

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_), deadline_(other.deadline_) {
  // Otherwise both destructors would close the same handle.
  other.handle_ = kNoSocket;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Closes the socket held so far, whose handle would otherwise leak.
    reset();
    handle_ = other.handle_;
    deadline_ = other.deadline_;
    other.handle_ = kNoSocket;
  }
  return *this;
}

std::expected<Ipv4Endpoint, std::string> local_endpoint(const Socket& socket) {
  return socket_endpoint(socket, EndpointSide::local);
}

std::expected<Ipv4Endpoint, std::string> peer_endpoint(const Socket& socket) {
  return socket_endpoint(socket, EndpointSide::peer);
}

int remaining_ms(Socket::Clock::time_point deadline) {
  const auto left = deadline - Socket::Clock::now();
  if (left <= Socket::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Capped at the largest int, about 24.8 days; callers that loop on the deadline simply poll
  // again.
  return ms > 2147483647 ? 2147483647 : static_cast<int>(ms);
}

std::uint32_t ip_word(const std::array<std::uint8_t, 4>& ip) {
  std::uint32_t word = 0;
  std::memcpy(&word, ip.data(), sizeof word);
  return word;
}

}  // namespace qel
