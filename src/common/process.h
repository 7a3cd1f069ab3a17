// Questions about other processes: the host assistant among our ancestors,
// and whether a process id is alive. The ancestor walk runs over a process
// table passed in, so it is testable on made-up tables; process_posix.cpp and
// process_win32.cpp read the real table. Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/socket.h"

namespace qel {

struct ProcessInfo {
  std::uint32_t parent = 0;
  std::string exe_name;  // image file name, e.g. "claude.exe"
};
using ProcessTable = std::unordered_map<std::uint32_t, ProcessInfo>;

// The live process table; nothing when it cannot be read.
std::optional<ProcessTable> read_process_table();

// The nearest ancestor of `self` (at most ten generations up) whose lower-cased
// executable name begins with "claude"; else the immediate parent; else nothing.
std::optional<std::uint32_t> find_host_pid_in(const ProcessTable& table, std::uint32_t self);

std::optional<std::uint32_t> find_host_pid();
// A process id written as decimal digits alone: no sign, no blank, nothing
// after them. Nothing for any other text or a number beyond 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text);
bool is_process_alive(std::uint32_t pid);

// When the process started, in whole seconds since the Unix epoch, to
// within a second or so; nothing when it cannot be told (gone, not ours to
// inspect).
std::optional<std::int64_t> process_start_time(std::uint32_t pid);

// Whether `pid` holds the socket listening on 127.0.0.1:`port`: true, false
// (someone else listens there, or on POSIX nobody does), or nothing when the
// system cannot tell.
std::optional<bool> owns_loopback_listener(std::uint32_t pid, std::uint16_t port);

// Whether the process at the other end of a loopback TCP connection runs as
// this process's user: `peer` is the connection's remote address, `local`
// its address on our side. False also when the peer's socket can no longer
// be found or has no owner any more (its process closed it); nothing only
// when the system cannot say who owns a socket at all (no socket
// diagnostics; a TCP table without owner pids, as under Wine).
std::optional<bool> peer_is_own_user(const Ipv4Endpoint& peer, const Ipv4Endpoint& local);

}  // namespace qel
