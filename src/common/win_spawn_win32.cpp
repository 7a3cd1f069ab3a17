#include <windows.h>

#include <algorithm>

#include "common/win_spawn.h"
#include "common/winapi.h"

namespace qel {

const std::string_view KEST_EXE_NAME = "kest.exe";

namespace {

bool valid_handle(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// The attribute list and its memory: released once the creation attempts are
// over, and on the early error returns by the destructor.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() { release(); }

  void release() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
    initialised_ = false;
  }

  std::expected<void, std::string> init() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0)
      return std::unexpected(std::string("InitializeProcThreadAttributeList size probe failed"));
    memory_.assign(size, 0);
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size)) {
      return std::unexpected(std::string("InitializeProcThreadAttributeList init failed"));
    }
    initialised_ = true;
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
  }

 private:
  std::vector<unsigned char> memory_;
  bool initialised_ = false;
};

}  // namespace

// The child shares this process's console and standard handles and nothing
// else: the handle list names exactly the valid standard handles, so a
// listening socket or a spool file open in another thread never leaks into
// it. The standard handles stay inheritable afterwards.
std::expected<int, std::string> spawn_and_wait(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const EnvList& env) {
  if (auto clean = refuse_nul(program, args, env); !clean) return std::unexpected(clean.error());
  HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetStdHandle(STD_ERROR_HANDLE)};
  std::vector<HANDLE> inherited;
  for (HANDLE& h : std_handles) {
    if (!valid_handle(h)) {
      h = nullptr;
      continue;
    }
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherited.push_back(h);
  }
  // The same handle may serve two streams (a console's output and error);
  // the list must not name it twice.
  std::vector<HANDLE> unique;
  for (HANDLE h : inherited) {
    if (std::find(unique.begin(), unique.end(), h) == unique.end()) unique.push_back(h);
  }

  AttributeList attrs;
  if (auto ready = attrs.init(); !ready) return std::unexpected(ready.error());
  if (!unique.empty() &&
      !::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, unique.data(),
                                   unique.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(std::string("UpdateProcThreadAttribute failed"));
  }

  STARTUPINFOEXW si{};
  if (unique.empty()) {
    si.StartupInfo.cb = sizeof(STARTUPINFOW);
  } else {
    si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    si.lpAttributeList = attrs.get();
  }
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles[0];
  si.StartupInfo.hStdOutput = std_handles[1];
  si.StartupInfo.hStdError = std_handles[2];

  std::wstring command_line = win::widen(windows_command_line(program, args));
  const auto block_text = windows_env_block(env);
  std::wstring block = block_text ? win::widen(*block_text) : std::wstring();

  DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
  if (!unique.empty()) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (block_text) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD creation_flags) {
    return ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, creation_flags,
                            block_text ? block.data() : nullptr, nullptr, &si.StartupInfo, &pi);
  };
  BOOL ok = create(flags);
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  // A job that does not allow breaking away refuses the flag with error 5;
  // then the child stays in the job.
  if (!ok && err == ERROR_ACCESS_DENIED) {
    ok = create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
    err = ok ? ERROR_SUCCESS : ::GetLastError();
  }
  attrs.release();
  if (!ok) return std::unexpected("CreateProcessW failed (err=" + std::to_string(err) + ")");

  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  if (code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
}

}  // namespace qel
