#pragma once
// Start-up configuration: the process environment, completed from the ".env" files of the
// working directory and its parent, turned into one read-only Config. Values users change
// at run time (gateway credentials, routing, lane limits) live in the store's settings, not here.

#include <cstdint>
#include <map>
#include <string>

namespace config {

// The gateway's model API endpoint and web site, used when nothing else is configured.
inline constexpr const char* kDefaultBaseURL = "https://api.orvane.ai/v1";
inline constexpr const char* kDefaultRegisterURL = "https://orvane.ai";

struct Config {
  std::string Addr;
  std::string DataDir;  // absolute unless the working directory could not be determined
  std::string BaseURL;  // no trailing "/"
  std::string APIKey;
  bool ForceMock = false;
  double MockSpeed = 1;
  // A test seam for black-box tests: while a file exists at this path, every simulated
  // model call waits before it starts, so a test can hold a mock run where it needs it.
  std::string MockHold;
  double CNYPerUSD = 7.2;
  double Markup = 1.3;
  int64_t RPM = 50;
  std::string Edition;  // "saas" or "client"
  std::string Secret;
  std::string AuthURL;  // no trailing "/"
  std::string RegisterURL;
  int64_t UserRuns = 2;      // 0 turns the limit off
  int64_t UserProjects = 30;  // 0 turns the limit off
  int64_t MaxConcurrency = 20;  // 1..20
  // MiB of request bodies the server holds in memory at once (KR_BODY_BUDGET_MB); a body
  // that would pass it is answered 503.
  int64_t BodyBudgetMiB = 64;
  std::map<std::string, int64_t> Lanes;  // shared lane limits by lower-case lane name

  // True for the online multi-user edition; every edition-dependent decision asks this.
  bool SaaS() const { return Edition == "saas"; }
};

// Reads the ".env" files into the environment (never overriding a variable that is set,
// even to the empty text), then every setting. Never fails: bad values keep their defaults.
Config Load();

}  // namespace config
