/*
 * Filters the process environment by exact variable name, copying pointers rather than text.
 */
#include "base/environ.h"

#include <string_view>

extern char** environ;

namespace base {

std::vector<char*> ChildEnvironment() {
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // An entry without '=' counts whole as the name, since find gives npos.
    std::string_view name = kv.substr(0, kv.find('='));
    bool secret = false;
    for (std::string_view v : kSecretVars) secret = secret || name == v;
    if (!secret) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  return envp;
}

}  // namespace base
