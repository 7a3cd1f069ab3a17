#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/socket.h"

namespace qel {

namespace {

std::string os_error(int err) {
  return std::strerror(err);
}

int fd_of(const Socket& s) {
  return static_cast<int>(s.handle());
}

IoError errno_error(int err) {
  IoErrorKind kind = IoErrorKind::io;
  if (err == EINTR) kind = IoErrorKind::interrupted;
  if (err == ECONNRESET || err == EPIPE) kind = IoErrorKind::reset;
  return {kind, os_error(err)};
}

// Waits for `events` on `fd` until `deadline`. 1 ready, 0 timed out, -1
// error (errno set).
int poll_until(int fd, short events, Socket::Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0 && Socket::Clock::now() >= deadline) return 0;
  }
}

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

void Socket::reset() {
  if (handle_ != kNoSocket) ::close(static_cast<int>(handle_));
  handle_ = kNoSocket;
}

std::expected<Socket, std::string> listen_loopback() {
  // Non-blocking, so an accept after a readable poll cannot hang when the
  // peer has already gone; accepted sockets do not inherit it.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(os_error(errno));
  const sockaddr_in sa = to_sockaddr<sockaddr_in>({{127, 0, 0, 1}, 0}, AF_INET);
  if (::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd_of(s), SOMAXCONN) != 0) {
    return std::unexpected(os_error(errno));
  }
  return s;
}

std::expected<Ipv4Endpoint, std::string> socket_endpoint(const Socket& socket, EndpointSide side) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const auto query = side == EndpointSide::peer ? ::getpeername : ::getsockname;
  if (query(fd_of(socket), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(os_error(errno));
  }
  return from_sockaddr(sa, AF_INET);
}

bool wait_readable(const Socket& socket, std::int32_t timeout_ms) {
  pollfd p{fd_of(socket), POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  return r > 0 && (p.revents & POLLIN) != 0;
}

std::expected<Socket, std::string> accept_connection(const Socket& listening) {
  for (;;) {
    Socket s(::accept4(fd_of(listening), nullptr, nullptr, SOCK_CLOEXEC));
    if (s.valid()) return s;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::expected<Socket, std::string> connect_with_timeout(const Ipv4Endpoint& endpoint,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = Socket::Clock::now() + timeout;
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(os_error(errno));
  const sockaddr_in sa = to_sockaddr<sockaddr_in>(endpoint, AF_INET);
  if (::connect(fd_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
    const int ready = poll_until(fd_of(s), POLLOUT, deadline);
    if (ready < 0) return std::unexpected(os_error(errno));
    if (ready == 0) return std::unexpected(os_error(ETIMEDOUT));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(os_error(err));
  }
  if (!set_blocking(fd_of(s), true)) return std::unexpected(os_error(errno));
  // A large frame may leave in several writes when the socket takes it in
  // parts; without this the last piece could wait for the peer's delayed
  // acknowledgement.
  const int one = 1;
  ::setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

namespace {

// One call of `io` (a recv or send taking extra flags), bounded by the
// socket's deadline when it has one: the call never blocks, and only when it
// would have does the socket wait for `events` until the deadline. Trying
// first saves a poll on every call that finds data (or room) already there,
// which on a send's path is most of them.
template <class Io>
std::expected<std::size_t, IoError> bounded_io(Socket& socket, short events, Io io) {
  const auto deadline = socket.deadline();
  for (;;) {
    const ssize_t n = io(deadline ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (!deadline || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return std::unexpected(errno_error(errno));
    }
    const int ready = poll_until(fd_of(socket), events, *deadline);
    if (ready < 0) return std::unexpected(errno_error(errno));
    if (ready == 0) return std::unexpected(IoError{IoErrorKind::timed_out, "timed out"});
  }
}

}  // namespace

std::expected<std::size_t, IoError> recv_some(Socket& socket, std::span<char> buffer) {
  return bounded_io(socket, POLLIN, [&](int flags) {
    return ::recv(fd_of(socket), buffer.data(), buffer.size(), flags);
  });
}

std::expected<std::size_t, IoError> peek_some(Socket& socket, std::span<char> buffer) {
  return bounded_io(socket, POLLIN, [&](int flags) {
    return ::recv(fd_of(socket), buffer.data(), buffer.size(), flags | MSG_PEEK);
  });
}

std::expected<std::size_t, IoError> send_some(Socket& socket, std::span<const char> data) {
  return bounded_io(socket, POLLOUT, [&](int flags) {
    return ::send(fd_of(socket), data.data(), data.size(), flags | MSG_NOSIGNAL);
  });
}

std::expected<void, IoError> shutdown_send(Socket& socket) {
  if (::shutdown(fd_of(socket), SHUT_WR) == 0) return {};
  return std::unexpected(errno_error(errno));
}

bool peer_gave_up(Socket& socket, bool held) {
  // Linux keeps the bytes that arrived before a reset readable after it, so
  // the reset is looked for in the socket's state first: an error, or both
  // directions shut (which a half-closed sender alone never causes).
  pollfd p{fd_of(socket), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return errno != EINTR;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return true;
  if (!held) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd_of(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 1) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void abort_connection(Socket& socket) {
  if (!socket.valid()) return;
  const linger hard{1, 0};
  ::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  socket.reset();
}

}  // namespace qel
