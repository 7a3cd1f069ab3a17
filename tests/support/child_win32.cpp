#include <windows.h>

#include <csignal>

#include "common/env.h"
#include "common/os.h"
#include "common/spawn.h"
#include "common/winapi.h"
#include "kest/handoff.h"
#include "support/test_support.h"

namespace qel::test {

namespace {

HANDLE open_inheritable(const fs::path& p, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A child that never started has no standard error of its own; what went
// wrong is reported in its place, so a failing test says why.
std::string failed_step(const char* step) {
  return std::string("the child was not started: ") + step + " failed with error " +
         std::to_string(::GetLastError()) + "\n";
}

// Started as the product starts its children, again after Wine's failures
// to set a new process up (error 1359, seen under load in CI).
bool create_process(std::wstring& cmd, std::wstring& env, const wchar_t* cwd, STARTUPINFOEXW& si,
                    PROCESS_INFORMATION& pi) {
  const unsigned long err = win::create_process_retrying([&]() -> unsigned long {
    const BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                     CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                     env.data(), cwd, &si.StartupInfo, &pi);
    return ok ? ERROR_SUCCESS : ::GetLastError();
  });
  // failed_step reads the cause from the thread's last error.
  ::SetLastError(err);
  return err == ERROR_SUCCESS;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  const auto env = child_env(options);
  std::wstring block;
  for (const auto& [k, v] : env) block += win::widen(k + "=" + v) + L'\0';
  block += L'\0';
  std::wstring cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + win::widen(quote_windows_arg(a));

  HANDLE in =
      open_inheritable(options.stdin_file.value_or(fs::path(L"NUL")), GENERIC_READ, OPEN_EXISTING);
  HANDLE out =
      open_inheritable(io_.path() / "out",
                       options.stdout_refuses_writes ? GENERIC_READ : GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = open_inheritable(io_.path() / "err", GENERIC_WRITE, CREATE_ALWAYS);
  // Only these three handles are inherited, so a child started by another
  // test at the same moment cannot keep this child's files open.
  HANDLE handles[3] = {in, out, err};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> mem(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(mem.data());
  const bool ready = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                     err != INVALID_HANDLE_VALUE && size > 0 &&
                     ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  if (ready) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attrs;
    const std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();
    PROCESS_INFORMATION pi{};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     sizeof handles, nullptr, nullptr)) {
      start_error_ = failed_step("UpdateProcThreadAttribute");
    } else if (!create_process(cmd, block, options.cwd ? cwd.c_str() : nullptr, si, pi)) {
      start_error_ = failed_step("CreateProcessW");
    } else {
      ::CloseHandle(pi.hThread);
      handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
      pid_ = static_cast<long>(pi.dwProcessId);
    }
    ::DeleteProcThreadAttributeList(attrs);
  } else {
    start_error_ = failed_step("setting up the standard handles");
  }
  for (HANDLE h : handles) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
}

Child::~Child() {
  if (handle_ == 0) return;
  const auto h = reinterpret_cast<HANDLE>(handle_);
  if (!code_) {
    ::TerminateProcess(h, 137);
    ::WaitForSingleObject(h, INFINITE);
  }
  ::CloseHandle(h);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (code_) return code_;
  if (handle_ == 0) return std::nullopt;
  const auto h = reinterpret_cast<HANDLE>(handle_);
  if (::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  code_ = static_cast<int>(code);
  return code_;
}

void Child::signal(int sig) {
  if (handle_ != 0 && !code_)
    ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 128u + static_cast<UINT>(sig));
}

void Child::kill() {
  signal(9);
}

// Windows has no documented way to stop another process as a whole.
bool Child::pause() {
  return false;
}

bool Child::resume() {
  return false;
}

}  // namespace qel::test
