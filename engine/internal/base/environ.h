#pragma once
// What a child process starts with: the engine's environment without its secrets, and the
// kernel's word that it goes first when memory runs out.

#include <vector>

namespace base {

// Kept out of every child (tools and the browser opener alike): the gateway key and the
// key-sealing secret.
inline constexpr const char* kSecretVars[] = {"ORVANE_API_KEY", "KR_SECRET"};

// The engine's environment without kSecretVars, ending in nullptr, for execve and
// posix_spawn. The pointers are the environment's own: valid while no variable is set.
std::vector<char*> ChildEnvironment();

// Written to a child's /proc/self/oom_score_adj before its exec (the highest there is): under
// memory pressure the kernel ends a tool, whose step fails the usual way, before the engine.
inline constexpr char kChildOOMScoreAdj[] = "1000";

}  // namespace base
