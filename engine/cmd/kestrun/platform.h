#pragma once
// The operating system beneath the desktop shell: the console the process runs in and the
// system's handler for web addresses. One source file per system implements it; nothing
// above it names a system call.

#include <string>
#include <string_view>

#include "base/error.h"

namespace shell::platform {

// How many processes share this process's console (Windows: "GetConsoleProcessList" with
// room for four). Exactly 1 means the console window belongs to this process alone. On
// POSIX systems a process counts as alone when none of its standard streams is a terminal
// and it leads its own session (started from a desktop launcher): 1 then, else 2.
int ConsoleProcessCount();

// Sets the console's output code page ("SetConsoleOutputCP"); nothing elsewhere.
void SetConsoleOutputCP(unsigned codePage);

// Sets the console window's title ("SetConsoleTitleW"); nothing elsewhere.
void SetConsoleTitle(std::u16string_view title);

// Starts the system's handler for web addresses on url without waiting for it (Windows:
// "rundll32" "url.dll,FileProtocolHandler" url; POSIX: "xdg-open" url, only when a
// display exists). The child is reaped by a task of its own. Fails when it cannot start.
base::Error OpenURL(const std::string& url);
// Whether OpenURL has somewhere to show a page (POSIX: a display; Windows: always).
bool CanOpenURL();

}  // namespace shell::platform
