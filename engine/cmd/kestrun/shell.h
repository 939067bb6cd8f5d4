#pragma once
// The desktop shell: what the desktop edition does with the console window it was started
// in and with the user's browser, and how it recognises an engine already serving its
// address. Start-up decides when each is used; none of these ever fails start-up.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace shell {

// The console window's title and the prompt that keeps it open after a fatal error.
inline constexpr std::string_view kTitle = "巢芽 Kestrun";
inline constexpr std::string_view kPausePrompt = "按回车键退出…";
inline constexpr unsigned kUTF8CodePage = 65001;

// The browser's address of the UI for a listen address: "0.0.0.0:7788" gives
// "http://127.0.0.1:7788/", "[::1]:9000" "http://[::1]:9000/"; an address without a port
// is used whole.
std::string UIURL(std::string_view addr);

// The UTF-16 form of a UTF-8 text; false (out untouched) when s is not valid UTF-8.
bool ToUTF16(std::string_view s, std::u16string& out);

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The process owns its console window alone (started by double-click or from a desktop
  // launcher rather than from a shell). Asked afresh on every call.
  virtual bool LaunchedStandalone() const = 0;
  // When standalone: UTF-8 output and the window title.
  virtual void InitConsole() const = 0;
  // Asks the system to open url in the default browser.
  virtual base::Error OpenBrowser(const std::string& url) const = 0;
  // Whether there is somewhere to open a browser (a machine with no display has none).
  virtual bool CanOpenBrowser() const = 0;
  // True when an engine answers its health endpoint on addr (within two seconds) with
  // status 200 and a non-empty "edition".
  virtual bool EngineRunning(std::string_view addr) const = 0;
  // When standalone: prints the prompt and waits for a line on standard input.
  virtual void PauseBeforeExit() const = 0;
};

// The shell over this system's platform layer.
std::unique_ptr<Desktop> NewDesktop();

}  // namespace shell
