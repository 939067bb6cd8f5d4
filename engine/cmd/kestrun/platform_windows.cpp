// The platform layer on Windows: the three console functions of kernel32 are looked up by
// name when first used, and web addresses go to the system's URL handler through rundll32.

#include <windows.h>

#include <string>

#include "base/task.h"
#include "platform.h"

namespace shell::platform {
namespace {

using GetConsoleProcessListFn = DWORD(WINAPI*)(LPDWORD, DWORD);
using SetConsoleOutputCPFn = BOOL(WINAPI*)(UINT);
using SetConsoleTitleWFn = BOOL(WINAPI*)(LPCWSTR);

template <class F>
F kernel32(const char* name) {
  // Kernel32 is mapped into every Windows process, so asking for its handle loads nothing and
  // there is no reference to release. A missing export gives null, which each caller checks before
  // the call.
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  return k ? reinterpret_cast<F>(::GetProcAddress(k, name)) : nullptr;
}

// Measures first, then converts: the explicit length keeps the terminator out of the count, so the
// two UTF-8 bytes of "é" give n = 1. Empty text gives 0 and an empty result.
std::wstring wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n > 0 ? n : 0, L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

int ConsoleProcessCount() {
  static const auto fn = kernel32<GetConsoleProcessListFn>("GetConsoleProcessList");
  if (!fn) return 0;
  DWORD ids[4];
  // The return value is the full count even when it exceeds the four slots, so ids is never read.
  return static_cast<int>(fn(ids, 4));
}

void SetConsoleOutputCP(unsigned codePage) {
  static const auto fn = kernel32<SetConsoleOutputCPFn>("SetConsoleOutputCP");
  if (fn) (void)fn(codePage);
}

void SetConsoleTitle(std::u16string_view title) {
  static const auto fn = kernel32<SetConsoleTitleWFn>("SetConsoleTitleW");
  if (!fn) return;
  // The view need not end in a null; this copy does.
  std::wstring t(title.begin(), title.end());
  (void)fn(t.c_str());
}

bool CanOpenURL() { return true; }

base::Error OpenURL(const std::string& url) {
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler \"" + wide(url) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it needs cmd's own mutable buffer.
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return base::Errorf("start rundll32: error {}", ::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  HANDLE proc = pi.hProcess;
  auto reap = [proc] {
    ::WaitForSingleObject(proc, INFINITE);
    ::CloseHandle(proc);
  };
  // If the task cannot start, reap runs here and the handle is still closed, but the caller then
  // waits for rundll32 to exit.
  if (base::Go("browser", reap)) reap();
  return {};
}

}  // namespace shell::platform
