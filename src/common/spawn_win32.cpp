#include <windows.h>

#include <algorithm>

#include "common/spawn.h"
#include "common/winapi.h"

namespace qel {

namespace {

HANDLE to_handle(NativeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

bool valid_handle(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// The attribute list and its memory, released when the creation attempts are
// over (the end of start_child) and on the early error returns.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }

  // Room for one attribute: the list of handles the child inherits.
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
  // `handles` must outlive the child's creation.
  std::expected<void, std::string> set_handle_list(std::vector<HANDLE>& handles) {
    if (!::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(std::string("UpdateProcThreadAttribute failed"));
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
  }

 private:
  std::vector<unsigned char> memory_;
  bool initialised_ = false;
};

// The valid ones of the child's standard handles, each made inheritable (the
// handle list accepts no other) and named once: the same handle may serve two
// streams (a console's output and error), and the list must not name it
// twice. An invalid one is set to null, so that stream gets no handle.
std::vector<HANDLE> inheritable_once(HANDLE (&std_handles)[3]) {
  std::vector<HANDLE> unique;
  for (HANDLE& h : std_handles) {
    if (!valid_handle(h)) {
      h = nullptr;
      continue;
    }
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    if (std::find(unique.begin(), unique.end(), h) == unique.end()) unique.push_back(h);
  }
  return unique;
}

// The command line and environment block as CreateProcessW takes them, and
// the creation flags they call for.
struct CreateRequest {
  std::wstring command_line;
  std::optional<std::wstring> env_block;  // nothing: the parent's environment
  DWORD flags = 0;
};

CreateRequest create_request(const std::filesystem::path& program,
                             const std::vector<std::string>& args, const EnvList& env,
                             const SpawnOptions& options, bool has_handle_list) {
  CreateRequest r;
  r.command_line = win::widen(windows_command_line(program, args));
  if (const auto block = windows_env_block(env)) {
    r.env_block = win::widen(*block);
    r.flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  if (has_handle_list) r.flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (options.no_window) r.flags |= CREATE_NO_WINDOW;
  if (options.break_away_from_job) r.flags |= CREATE_BREAKAWAY_FROM_JOB;
  return r;
}

// With no application name CreateProcessW looks the first token up in the
// search path, adding ".exe", as a user typing the command would; a full
// path is used as it is.
std::expected<PROCESS_INFORMATION, std::string> create_process(CreateRequest& r,
                                                               STARTUPINFOEXW& si) {
  PROCESS_INFORMATION pi{};
  const auto create = [&](DWORD flags) {
    return win::create_process_retrying([&]() -> unsigned long {
      const BOOL ok = ::CreateProcessW(nullptr, r.command_line.data(), nullptr, nullptr, TRUE,
                                       flags, r.env_block ? r.env_block->data() : nullptr, nullptr,
                                       &si.StartupInfo, &pi);
      return ok ? ERROR_SUCCESS : ::GetLastError();
    });
  };
  DWORD err = create(r.flags);
  // A job that does not allow breaking away refuses the flag with error 5;
  // then the child stays in the job.
  if (err == ERROR_ACCESS_DENIED && (r.flags & CREATE_BREAKAWAY_FROM_JOB) != 0) {
    err = create(r.flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
  }
  if (err != ERROR_SUCCESS) {
    return std::unexpected("CreateProcessW failed (err=" + std::to_string(err) + ")");
  }
  return pi;
}

}  // namespace

// The child gets the given standard handles and nothing else: the handle list
// names exactly the valid ones, so a listening socket or a spool file open in
// another thread never leaks into it, and a pipe end of ours leaked into a
// child that another thread starts at the same moment cannot keep that
// pipe's reader waiting.
std::expected<StartedChild, std::string> start_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const ChildStdio& stdio, const EnvList& env,
                                                     const SpawnOptions& options) {
  // 1. The standard handles, inheritable and each named once.
  HANDLE std_handles[3] = {to_handle(stdio.in), to_handle(stdio.out), to_handle(stdio.err)};
  std::vector<HANDLE> inherited = inheritable_once(std_handles);

  // 2. The attribute list that limits inheritance to them.
  AttributeList attrs;
  if (auto ready = attrs.init(); !ready) return std::unexpected(ready.error());
  if (!inherited.empty()) {
    if (auto listed = attrs.set_handle_list(inherited); !listed) {
      return std::unexpected(listed.error());
    }
  }

  // 3. The startup information: the standard handles, and the list when
  // there is one.
  STARTUPINFOEXW si{};
  if (inherited.empty()) {
    si.StartupInfo.cb = sizeof(STARTUPINFOW);
  } else {
    si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    si.lpAttributeList = attrs.get();
  }
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles[0];
  si.StartupInfo.hStdOutput = std_handles[1];
  si.StartupInfo.hStdError = std_handles[2];

  // 4. The command line, the environment block and the creation flags.
  CreateRequest request = create_request(program, args, env, options, !inherited.empty());

  // 5. The process itself; only its handle is kept.
  const auto pi = create_process(request, si);
  if (!pi) return std::unexpected(pi.error());
  ::CloseHandle(pi->hThread);
  return StartedChild{reinterpret_cast<NativeHandle>(pi->hProcess)};
}

ChildStdio own_stdio() {
  return ChildStdio{reinterpret_cast<NativeHandle>(::GetStdHandle(STD_INPUT_HANDLE)),
                    reinterpret_cast<NativeHandle>(::GetStdHandle(STD_OUTPUT_HANDLE)),
                    reinterpret_cast<NativeHandle>(::GetStdHandle(STD_ERROR_HANDLE))};
}

std::expected<int, std::string> wait_child(StartedChild child) {
  const HANDLE process = to_handle(child.process);
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool read = ::GetExitCodeProcess(process, &code) != 0;
  const std::string error = read ? std::string() : win::last_error_text();
  ::CloseHandle(process);
  if (!read) return std::unexpected("GetExitCodeProcess failed: " + error);
  if (code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
}

}  // namespace qel
