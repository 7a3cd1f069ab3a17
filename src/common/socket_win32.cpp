#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "common/socket.h"
#include "common/winapi.h"

namespace qel {

namespace {

// Winsock is started once for the whole process and never cleaned up: a
// socket may be in use on some thread until the process ends.
bool winsock_ready() {
  static const bool ok = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

SOCKET sock_of(const Socket& s) {
  return static_cast<SOCKET>(s.handle());
}

std::string wsa_error(int err) {
  return win::error_text(static_cast<unsigned long>(err));
}
std::string last_wsa_error() {
  return wsa_error(::WSAGetLastError());
}

IoError io_error(int err) {
  IoErrorKind kind = IoErrorKind::io;
  if (err == WSAEINTR) kind = IoErrorKind::interrupted;
  if (err == WSAECONNRESET || err == WSAECONNABORTED) kind = IoErrorKind::reset;
  return {kind, wsa_error(err)};
}

bool set_blocking(SOCKET s, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

// Never inherited: a handoff child must not keep our listening port.
Socket new_socket() {
  if (!winsock_ready()) return Socket();
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? Socket() : Socket(static_cast<SocketHandle>(s));
}

}  // namespace

void Socket::reset() {
  if (handle_ != kNoSocket) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNoSocket;
}

std::expected<Socket, std::string> listen_loopback() {
  Socket s = new_socket();
  if (!s.valid()) return std::unexpected(winsock_ready() ? last_wsa_error() : "WSAStartup failed");
  const sockaddr_in sa = to_sockaddr<sockaddr_in>({{127, 0, 0, 1}, 0}, AF_INET);
  // Non-blocking, so an accept after a readable poll cannot hang when the
  // peer has already gone.
  if (!set_blocking(sock_of(s), false) ||
      ::bind(sock_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(sock_of(s), SOMAXCONN) != 0) {
    return std::unexpected(last_wsa_error());
  }
  return s;
}

std::expected<Ipv4Endpoint, std::string> socket_endpoint(const Socket& socket, EndpointSide side) {
  sockaddr_in sa{};
  int len = sizeof sa;
  const auto query = side == EndpointSide::peer ? ::getpeername : ::getsockname;
  if (query(sock_of(socket), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(last_wsa_error());
  }
  return from_sockaddr(sa, AF_INET);
}

bool wait_readable(const Socket& socket, std::int32_t timeout_ms) {
  WSAPOLLFD p{sock_of(socket), POLLRDNORM, 0};
  const int r = ::WSAPoll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  return r > 0 && (p.revents & POLLRDNORM) != 0;
}

std::expected<Socket, std::string> accept_connection(const Socket& listening) {
  const SOCKET s = ::accept(sock_of(listening), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(last_wsa_error());
  Socket out(static_cast<SocketHandle>(s));
  // An accepted socket takes over the listening socket's non-blocking mode.
  if (!set_blocking(s, true)) return std::unexpected(last_wsa_error());
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return out;
}

std::expected<Socket, std::string> connect_with_timeout(const Ipv4Endpoint& endpoint,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = Socket::Clock::now() + timeout;
  Socket s = new_socket();
  if (!s.valid()) return std::unexpected(winsock_ready() ? last_wsa_error() : "WSAStartup failed");
  if (!set_blocking(sock_of(s), false)) return std::unexpected(last_wsa_error());
  const sockaddr_in sa = to_sockaddr<sockaddr_in>(endpoint, AF_INET);
  if (::connect(sock_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_wsa_error());
    // select, not WSAPoll: older Windows versions never report a refused
    // connection through WSAPoll, which would turn it into a time-out.
    for (;;) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(sock_of(s), &writable);
      FD_SET(sock_of(s), &failed);
      const int ms = remaining_ms(deadline);
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      const int r = ::select(0, nullptr, &writable, &failed, &tv);
      if (r < 0) return std::unexpected(last_wsa_error());
      if (r > 0) break;
      if (Socket::Clock::now() >= deadline) return std::unexpected(wsa_error(WSAETIMEDOUT));
    }
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sock_of(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      err = ::WSAGetLastError();
    }
    if (err != 0) return std::unexpected(wsa_error(err));
  }
  if (!set_blocking(sock_of(s), true)) return std::unexpected(last_wsa_error());
  // A large frame may leave in several writes when the socket takes it in
  // parts; without this the last piece could wait for the peer's delayed
  // acknowledgement.
  const BOOL one = TRUE;
  ::setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
  return s;
}

namespace {

// Waits until the socket's deadline for `events` (or the peer closing or
// failing, which the call after it reports). No deadline: returns at once.
std::expected<void, IoError> wait_for(const Socket& socket, short events) {
  const auto deadline = socket.deadline();
  if (!deadline) return {};
  for (;;) {
    WSAPOLLFD p{sock_of(socket), events, 0};
    const int r = ::WSAPoll(&p, 1, remaining_ms(*deadline));
    if (r < 0) return std::unexpected(io_error(::WSAGetLastError()));
    // A reset shows here as an error event. The call after the poll may no
    // longer see it (Wine takes the socket's pending error while polling,
    // and the recv then reads an ordinary end of stream), so it is
    // reported now.
    if (r > 0 && (p.revents & POLLERR) != 0) return std::unexpected(io_error(WSAECONNRESET));
    if (r > 0) return {};
    if (Socket::Clock::now() >= *deadline) {
      return std::unexpected(IoError{IoErrorKind::timed_out, "timed out"});
    }
  }
}

int clamp_len(std::size_t n) {
  return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

std::expected<std::size_t, IoError> bounded_recv(Socket& socket, std::span<char> buffer,
                                                 int flags) {
  if (auto ready = wait_for(socket, POLLRDNORM); !ready) return std::unexpected(ready.error());
  const int n = ::recv(sock_of(socket), buffer.data(), clamp_len(buffer.size()), flags);
  if (n >= 0) return static_cast<std::size_t>(n);
  return std::unexpected(io_error(::WSAGetLastError()));
}

}  // namespace

std::expected<std::size_t, IoError> recv_some(Socket& socket, std::span<char> buffer) {
  return bounded_recv(socket, buffer, 0);
}

std::expected<std::size_t, IoError> peek_some(Socket& socket, std::span<char> buffer) {
  return bounded_recv(socket, buffer, MSG_PEEK);
}

std::expected<std::size_t, IoError> send_some(Socket& socket, std::span<const char> data) {
  // Winsock has no per-call "don't wait" flag: with a deadline the socket is
  // non-blocking for this one call, so a peer that stopped reading cannot
  // hold a blocking send past the deadline.
  const bool bounded = socket.deadline().has_value();
  for (;;) {
    if (auto ready = wait_for(socket, POLLWRNORM); !ready) return std::unexpected(ready.error());
    if (bounded && !set_blocking(sock_of(socket), false)) {
      return std::unexpected(io_error(::WSAGetLastError()));
    }
    const int n = ::send(sock_of(socket), data.data(), clamp_len(data.size()), 0);
    const int err = n < 0 ? ::WSAGetLastError() : 0;
    if (bounded) set_blocking(sock_of(socket), true);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (bounded && err == WSAEWOULDBLOCK) continue;
    return std::unexpected(io_error(err));
  }
}

std::expected<void, IoError> shutdown_send(Socket& socket) {
  if (::shutdown(sock_of(socket), SD_SEND) == 0) return {};
  return std::unexpected(io_error(::WSAGetLastError()));
}

bool peer_gave_up(Socket& socket, bool held) {
  // Winsock drops what was received once the peer resets, and WSAPoll shows
  // the reset as an error event (Wine takes the pending error while polling,
  // so the poll's answer is the one that counts).
  WSAPOLLFD p{sock_of(socket), POLLRDNORM, 0};
  const int r = ::WSAPoll(&p, 1, 0);
  if (r < 0) return true;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
  if (!held) return false;
  // Readable now, so this recv does not wait: the held byte, or news of its loss.
  if ((p.revents & (POLLRDNORM | POLLHUP)) == 0) return true;
  char byte = 0;
  return ::recv(sock_of(socket), &byte, 1, MSG_PEEK) != 1;
}

void abort_connection(Socket& socket) {
  if (!socket.valid()) return;
  const linger hard{1, 0};
  ::setsockopt(sock_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
  socket.reset();
}

}  // namespace qel
