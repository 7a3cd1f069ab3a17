#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/process.h"
#include "common/socket.h"
#include "common/text.h"

namespace qel {

namespace {

namespace fs = std::filesystem;

// TCP_LISTEN in the kernel's numbering of TCP states.
constexpr int kTcpListen = 10;

// The fields of /proc/<pid>/stat that matter here. The command name sits in
// parentheses and may itself hold spaces and parentheses, so the fields after
// it are found from the last ')'.
struct StatLine {
  std::string comm;
  char state = '?';
  std::uint32_t parent = 0;
};

// "/proc/<pid>/<name>", built without std::filesystem: a send checks its
// listener's process this way, and every microsecond there is latency.
std::string proc_path(std::uint32_t pid, std::string_view name) {
  std::string path = "/proc/";
  path += std::to_string(pid);
  if (!name.empty()) {
    path += '/';
    path += name;
  }
  return path;
}

// /proc/<pid>/stat in full, read with plain system calls (a few hundred
// bytes; the generic file reader's set-up costs more than the read).
std::optional<std::string> read_stat_text(std::uint32_t pid) {
  const int fd = ::open(proc_path(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

std::optional<StatLine> read_stat(std::uint32_t pid) {
  const auto text = read_stat_text(pid);
  if (!text) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // After ")": " S PPID ..."
  const std::string_view rest = std::string_view(*text).substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  StatLine line;
  line.comm = text->substr(open + 1, close - open - 1);
  line.state = rest[1];
  const char* first = rest.data() + 3;
  const auto [end, ec] = std::from_chars(first, rest.data() + rest.size(), line.parent);
  if (ec != std::errc() || end == first) return std::nullopt;
  return line;
}

// The image file name: the executable's base name when its link can be read
// (our own user's processes), else the kernel's short command name.
std::string exe_name(std::uint32_t pid, const std::string& comm) {
  std::error_code ec;
  const auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (!ec && target.has_filename()) return utf8_lossy(target.filename().native());
  return utf8_lossy(comm);
}

std::optional<std::uint32_t> pid_of_entry(const fs::directory_entry& entry) {
  return parse_pid(entry.path().filename().native());
}

// Field `n` (1-based, as proc(5) numbers them) of a /proc/<pid>/stat text,
// counted past the command name.
std::optional<std::uint64_t> stat_field(std::string_view text, std::size_t after_comm, int n) {
  std::string_view rest = text.substr(after_comm);
  // Field 3 (the state) is the first after the command name.
  for (int field = 3; field < n; ++field) {
    const auto space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest = rest.substr(space);
  }
  rest.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return value;
}

// When the system started, by the wall clock: now less the time since boot.
// Read from the clocks, not from /proc/stat, which is slow to produce.
std::optional<std::int64_t> boot_time() {
  timespec now{}, up{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(up.tv_sec);
}

// What the kernel's socket diagnostics (sock_diag) say of the one IPv4 TCP
// socket that `id` names: its entry, nothing when there is no such socket,
// or an error (errno) when the kernel cannot be asked. Asked for that one
// socket: reading the whole table from /proc/net/tcp costs milliseconds,
// and this runs on every send and every accepted connection.
std::expected<std::optional<inet_diag_msg>, int> tcp_socket_entry(const inet_diag_sockid& id,
                                                                  std::uint32_t states) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(errno);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  request.body.id = id;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::array<char, 8192> reply{};
  ssize_t n = -1;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
    do {
      n = ::recv(fd, reply.data(), reply.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(err);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return std::unexpected(EPROTO);
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    // No such socket.
    if (e->error == -ENOENT) return std::optional<inet_diag_msg>();
    return std::unexpected(-e->error);
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::unexpected(EPROTO);
  return std::optional<inet_diag_msg>(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
}

// The inode of the socket listening on 127.0.0.1:`port`; nothing when none
// listens there, an error when the system cannot tell.
std::expected<std::optional<std::uint64_t>, int> loopback_listener_inode(std::uint16_t port) {
  inet_diag_sockid id{};
  id.idiag_sport = htons(port);
  id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  const auto entry = tcp_socket_entry(id, 1U << kTcpListen);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry || (*entry)->idiag_state != kTcpListen) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*entry)->idiag_inode);
}

}  // namespace

std::optional<std::int64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto text = read_stat_text(pid);
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field 22: clock ticks from boot to the start.
  const auto ticks = stat_field(*text, close + 1, 22);
  const auto boot = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || hz <= 0) return std::nullopt;
  return *boot + static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(hz));
}

std::optional<bool> owns_loopback_listener(std::uint32_t pid, std::uint16_t port) {
  if (pid == 0) return std::nullopt;
  const auto inode = loopback_listener_inode(port);
  if (!inode) return std::nullopt;
  if (!*inode) return false;
  const std::string wanted = "socket:[" + std::to_string(**inode) + "]";
  // Plain readdir and readlinkat relative to the open folder: half the cost
  // of std::filesystem's iterator, which also stats every entry.
  DIR* dir = ::opendir(proc_path(pid, "fd").c_str());
  if (dir == nullptr) return std::nullopt;
  const int dir_fd = ::dirfd(dir);
  std::array<char, 64> target{};
  bool found = false;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dir_fd, entry->d_name, target.data(), target.size());
    if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
    errno = 0;
  }
  const bool listed = found || errno == 0;
  ::closedir(dir);
  if (!listed) return std::nullopt;
  return found;
}

std::optional<ProcessTable> read_process_table() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  ProcessTable table;
  // Processes that end while the folder is listed simply drop out.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto pid = pid_of_entry(*it);
    if (!pid) continue;
    const auto stat = read_stat(*pid);
    if (!stat) continue;
    table[*pid] = ProcessInfo{stat->parent, exe_name(*pid, stat->comm)};
  }
  return table;
}

bool is_process_alive(std::uint32_t pid) {
  // 0 names our own process group and ids above INT_MAX turn negative as a
  // pid_t (-1 would ask about every process), so neither reaches kill().
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // A process we may not signal (EPERM: another user's) counts as not alive,
  // as one we may not open does on Windows: an agent's recorded pid that now
  // names someone else's process is no agent of ours.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie has ended; only its parent has not collected it yet.
  const auto stat = read_stat(pid);
  return !stat || stat->state != 'Z';
}

std::optional<bool> peer_is_own_user(const Ipv4Endpoint& peer, const Ipv4Endpoint& local) {
  // The peer's socket, seen from its side: its own address first.
  inet_diag_sockid id{};
  id.idiag_sport = htons(peer.port);
  id.idiag_dport = htons(local.port);
  id.idiag_src[0] = ip_word(peer.ip);
  id.idiag_dst[0] = ip_word(local.ip);
  const auto entry = tcp_socket_entry(id, ~0U);
  // The kernel cannot be asked at all (no sock_diag in this system).
  if (!entry) return std::nullopt;
  // Gone, or closed by its process already (a closed socket lingers without
  // an owner, inode 0): whose it was can no longer be told, and a sender of
  // ours keeps its connection open until the listener answers.
  if (!*entry) return false;
  const inet_diag_msg& m = **entry;
  if (m.idiag_inode == 0 || m.idiag_state == kTcpListen || ntohs(m.id.idiag_sport) != peer.port ||
      ntohs(m.id.idiag_dport) != local.port) {
    return false;
  }
  return m.idiag_uid == ::geteuid();
}

}  // namespace qel
