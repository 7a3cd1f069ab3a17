#include <windows.h>
// tlhelp32.h needs the types of windows.h first.
#include <tlhelp32.h>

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

}  // namespace qel
