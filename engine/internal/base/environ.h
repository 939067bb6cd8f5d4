#pragma once
// The environment a child process starts with: the engine's own, without its secrets.

#include <vector>

namespace base {

// Kept out of every child (tools and the browser opener alike): the gateway key and the
// key-sealing secret.
inline constexpr const char* kSecretVars[] = {"ORVANE_API_KEY", "KR_SECRET"};

// The engine's environment without kSecretVars, ending in nullptr, for execve and
// posix_spawn. The pointers are the environment's own: valid while no variable is set.
std::vector<char*> ChildEnvironment();

}  // namespace base
