#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// These need the types of windows.h first.
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/process.h"
#include "common/winapi.h"

namespace qel {

std::optional<ProcessTable> read_process_table() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  ProcessTable table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    const std::wstring_view name(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
    table[entry.th32ProcessID] = ProcessInfo{entry.th32ParentProcessID, win::narrow_lossy(name)};
    entry.dwSize = sizeof entry;
  }
  ::CloseHandle(snapshot);
  return table;
}

// A process that has ended can still be opened for a while (until every
// handle to it is closed, and Wine keeps it around for about half a second),
// so an open handle alone does not mean alive: the exit code must still read
// STILL_ACTIVE.
bool is_process_alive(std::uint32_t pid) {
  const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  DWORD code = 0;
  const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
}

std::optional<std::int64_t> process_start_time(std::uint32_t pid) {
  const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  FILETIME created{}, ended{}, kernel{}, user{};
  const bool ok = ::GetProcessTimes(h, &created, &ended, &kernel, &user) != 0;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  // 100 ns steps since 1601-01-01; the Unix epoch is 11644473600 s later.
  const std::uint64_t steps =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return static_cast<std::int64_t>(steps / 10000000ULL) - 11644473600LL;
}

namespace {

// The IPv4 TCP table of `kind` with owner pids, in `buffer`; nothing when it
// cannot be read.
const MIB_TCPTABLE_OWNER_PID* tcp_table(std::vector<unsigned char>& buffer, TCP_TABLE_CLASS kind) {
  buffer.resize(16 * 1024);
  DWORD size = static_cast<DWORD>(buffer.size());
  DWORD r = NO_ERROR;
  for (int attempt = 0; attempt < 4; ++attempt) {
    r = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, kind, 0);
    if (r != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.resize(size);
  }
  if (r != NO_ERROR) return nullptr;
  return reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
}

bool row_is(const MIB_TCPROW_OWNER_PID& row, const Ipv4Endpoint& local,
            const Ipv4Endpoint& remote) {
  return row.dwLocalAddr == ip_word(local.ip) &&
         ntohs(static_cast<u_short>(row.dwLocalPort)) == local.port &&
         row.dwRemoteAddr == ip_word(remote.ip) &&
         ntohs(static_cast<u_short>(row.dwRemotePort)) == remote.port;
}

// The user SID of `process`'s token, copied; nothing when it cannot be read.
std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  std::vector<unsigned char> buffer(256);
  DWORD size = 0;
  bool ok = ::GetTokenInformation(token, TokenUser, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &size) != 0;
  if (!ok && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
    ok = ::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &size) != 0;
  }
  ::CloseHandle(token);
  if (!ok) return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  const auto* first = static_cast<const unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(first, first + length);
}

// Our own user's SID, read once.
const std::optional<std::vector<unsigned char>>& own_user() {
  static const std::optional<std::vector<unsigned char>> sid = token_user(::GetCurrentProcess());
  return sid;
}

}  // namespace

// The peer's row in the connection table names its process; that process's
// token names its user. A table whose rows name no owners (Wine gives 0 for
// every row, our own connection's included) cannot tell anything: then
// nothing. A peer whose row is gone or ownerless while ours has an owner
// has closed its end, and can no longer be told: false.
std::optional<bool> peer_is_own_user(const Ipv4Endpoint& peer, const Ipv4Endpoint& local) {
  std::vector<unsigned char> buffer;
  const auto* table = tcp_table(buffer, TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (table == nullptr) return std::nullopt;
  std::optional<DWORD> peer_pid;
  std::optional<DWORD> our_pid;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row_is(row, peer, local)) peer_pid = row.dwOwningPid;
    if (row_is(row, local, peer)) our_pid = row.dwOwningPid;
  }
  if (!our_pid || *our_pid == 0) return std::nullopt;
  if (!peer_pid || *peer_pid == 0) return false;
  if (*peer_pid == ::GetCurrentProcessId()) return true;
  const auto& ours = own_user();
  if (!ours) return std::nullopt;
  // Another user's process cannot be opened, or its token read, by us: that
  // alone says it is not ours.
  const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *peer_pid);
  if (h == nullptr) return false;
  const auto theirs = token_user(h);
  ::CloseHandle(h);
  if (!theirs) return false;
  return ::EqualSid(const_cast<unsigned char*>(theirs->data()),
                    const_cast<unsigned char*>(ours->data())) != 0;
}

// Only a listener that another process owns counts against `pid`: a port not
// in the table is left undecided, since Wine has been seen to keep a killed
// listener's socket (and so may list or omit it) after its process ended.
std::optional<bool> owns_loopback_listener(std::uint32_t pid, std::uint16_t port) {
  std::vector<unsigned char> buffer;
  const auto* table = tcp_table(buffer, TCP_TABLE_OWNER_PID_LISTENER);
  if (table == nullptr) return std::nullopt;
  const unsigned char loopback[4] = {127, 0, 0, 1};
  DWORD loopback_addr = 0;
  std::memcpy(&loopback_addr, loopback, sizeof loopback_addr);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (row.dwLocalAddr != loopback_addr && row.dwLocalAddr != 0) continue;
    if (row.dwOwningPid == pid) return true;
    if (row.dwOwningPid != 0) return false;
  }
  return std::nullopt;
}

}  // namespace qel
