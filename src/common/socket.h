// The TCP seam of the network modules: an owning socket handle and the few
// loopback operations the listener and the sender need (listen, accept,
// connect with a time-out, readability poll, full writes, reads bounded by a
// per-socket deadline). The header names no OS types; socket_posix.cpp and
// socket_win32.cpp implement it. A Socket belongs to one thread at a time;
// the free functions keep no state of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel {

// What went wrong on a stream, with the OS text or the protocol's own text.
enum class IoErrorKind {
  end_of_stream,  // the peer closed before the expected bytes arrived
  invalid_data,   // bytes arrived but are not acceptable
  invalid_input,  // the caller asked for something the stream cannot carry
  write_zero,     // a write accepted no bytes
  interrupted,    // a signal cut the call short; callers retry
  reset,          // the peer reset the connection
  timed_out,      // the socket's deadline passed
  io,             // any other OS failure
};

struct IoError {
  IoErrorKind kind = IoErrorKind::io;
  std::string message;
};

// OS socket handle (a descriptor on POSIX, a SOCKET on Windows).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Owns one socket and closes it on destruction. Move-only.
class Socket {
 public:
  using Clock = std::chrono::steady_clock;

  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  bool valid() const { return handle_ != kNoSocket; }
  SocketHandle handle() const { return handle_; }
  // Closes the socket now; the object is then empty.
  void reset();

  // Reads, peeks and writes through the functions below fail with timed_out
  // once `deadline` has passed; each call waits at most until then. Nothing
  // means no limit (the calls block).
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  SocketHandle handle_ = kNoSocket;
  std::optional<Clock::time_point> deadline_;
};

// An IPv4 socket address; `ip` in network order, as written (127, 0, 0, 1).
struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// Parses "A.B.C.D:PORT" strictly: four decimal octets 0..255 without leading
// zeros, one colon, a decimal port 0..65535. Nothing for any other text.
std::optional<Ipv4Endpoint> parse_ipv4_endpoint(std::string_view text);
// "A.B.C.D:PORT".
std::string endpoint_text(const Ipv4Endpoint& endpoint);

// A listening TCP socket bound to 127.0.0.1 on a port the OS picks. Accepting
// from it never blocks.
std::expected<Socket, std::string> listen_loopback();
// The socket's local address.
std::expected<Ipv4Endpoint, std::string> local_endpoint(const Socket& socket);
// The address of a connected socket's other end.
std::expected<Ipv4Endpoint, std::string> peer_endpoint(const Socket& socket);

// True only when a poll of `socket` for readability within `timeout_ms`
// reported it ready; a time-out, an error or any other event gives false.
// On a listening socket, readable means a connection waits to be accepted.
bool wait_readable(const Socket& socket, std::int32_t timeout_ms);

// Accepts one pending connection; an error when none is waiting. The new
// socket is blocking and not inherited by child processes.
std::expected<Socket, std::string> accept_connection(const Socket& listening);

// Connects to `endpoint`, giving up after `timeout`. The returned socket is
// blocking again.
std::expected<Socket, std::string> connect_with_timeout(const Ipv4Endpoint& endpoint,
                                                        std::chrono::milliseconds timeout);

// One read of up to `buffer.size()` bytes; 0 means the peer closed. Honours
// the socket's deadline. A signal gives an `interrupted` error; a connection
// the peer reset gives a `reset` error.
std::expected<std::size_t, IoError> recv_some(Socket& socket, std::span<char> buffer);
// recv_some, but the bytes stay in the socket for the next read.
std::expected<std::size_t, IoError> peek_some(Socket& socket, std::span<char> buffer);
// One write of up to `data.size()` bytes; never raises SIGPIPE. Honours the
// socket's deadline: a peer that stops reading cannot block it for longer.
std::expected<std::size_t, IoError> send_some(Socket& socket, std::span<const char> data);

// Tells the peer that nothing more will be written (a FIN after the data).
std::expected<void, IoError> shutdown_send(Socket& socket);
// Whether the peer of an accepted connection has given up on it: it reset the
// connection (a sender does so once it has kept its message some other way),
// or the connection failed. A peer that only closed its sending side is still
// waiting for the answer. `held` says that a byte is known to remain unread;
// a connection that has lost it was torn down as well. Never waits.
bool peer_gave_up(Socket& socket, bool held);

// Closes the connection with a reset instead of an orderly close, so the
// peer learns that what it sent was not taken. The socket is then empty.
void abort_connection(Socket& socket);

// The rest serves the platform files of this module and of process: what
// their system calls share.

// getsockname or getpeername, as an IPv4 endpoint: the one query behind
// local_endpoint and peer_endpoint.
enum class EndpointSide { local, peer };
std::expected<Ipv4Endpoint, std::string> socket_endpoint(const Socket& socket, EndpointSide side);

// Milliseconds from now until `deadline` for a poll's time-out, rounded up so
// a poll never wakes just before it; 0 once it has passed.
int remaining_ms(Socket::Clock::time_point deadline);

// An endpoint in the system's IPv4 address (sockaddr_in), and back. Its
// fields have the same names and hold the port and address in network order
// on every platform; only the header that declares it differs. `family` is
// the system's AF_INET.
template <class SockaddrIn>
SockaddrIn to_sockaddr(const Ipv4Endpoint& endpoint, int family) {
  SockaddrIn sa{};
  sa.sin_family = static_cast<decltype(sa.sin_family)>(family);
  const std::array<std::uint8_t, 2> port{static_cast<std::uint8_t>(endpoint.port >> 8),
                                         static_cast<std::uint8_t>(endpoint.port & 0xFF)};
  std::memcpy(&sa.sin_port, port.data(), port.size());
  std::memcpy(&sa.sin_addr, endpoint.ip.data(), endpoint.ip.size());
  return sa;
}

// An error for an address of another family than `family`.
template <class SockaddrIn>
std::expected<Ipv4Endpoint, std::string> from_sockaddr(const SockaddrIn& sa, int family) {
  if (sa.sin_family != family) return std::unexpected(std::string("not an IPv4 socket"));
  Ipv4Endpoint out;
  std::array<std::uint8_t, 2> port{};
  std::memcpy(port.data(), &sa.sin_port, port.size());
  out.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  std::memcpy(out.ip.data(), &sa.sin_addr, out.ip.size());
  return out;
}

// The address as the one 32-bit word, in network order, that the system's
// socket tables hold.
std::uint32_t ip_word(const std::array<std::uint8_t, 4>& ip);

}  // namespace qel
