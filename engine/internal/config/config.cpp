#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "base/num.h"
#include "base/utf8.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using base::utf8::TrimSpace;

// Longest line a ".env" file may hold; a longer one stops that file.
constexpr size_t kMaxLine = 64 * 1024;

std::string env(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  std::string_view t = v ? TrimSpace(v) : std::string_view();
  return std::string(t.empty() ? def : t);
}

// The raw value as a number above 0, else def. Not trimmed: " 3" keeps the default.
// Infinities and NaN keep the default too: no setting means anything with them, and a
// whole-number setting could not hold them.
double envFloat(const char* name, double def) {
  const char* raw = std::getenv(name);
  if (!raw) return def;
  std::string_view s(raw);
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  if (!std::isfinite(v) || !(v > 0)) return def;
  return v;
}

// Whole-number settings drop the fraction; a value beyond 64 bits clamps.
int64_t envInt(const char* name, int64_t def) { return base::TruncToInt64(envFloat(name, static_cast<double>(def))); }

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool parseDecimal(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::map<std::string, int64_t> parseLanes(std::string_view raw) {
  std::map<std::string, int64_t> out;
  for (;;) {
    size_t comma = raw.find(',');
    std::string_view piece = raw.substr(0, comma);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      int64_t n = 0;
      if (parseDecimal(TrimSpace(piece.substr(eq + 1)), n) && n > 0) {
        out[base::utf8::ToLowerASCII(TrimSpace(piece.substr(0, eq)))] = n;
      }
    }
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return out;
}

void applyLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = TrimSpace(line);
  if (line.empty() || line[0] == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string name(TrimSpace(line.substr(0, eq)));
  std::string value(base::utf8::Trim(TrimSpace(line.substr(eq + 1)), U"\"'"));
  // A NUL would silently cut the name or value short in the environment.
  if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return;
  if (std::getenv(name.c_str()) != nullptr) return;  // set, even to "", wins
  ::setenv(name.c_str(), value.c_str(), 0);
}

void parseEnvFile(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;  // missing or unreadable: skipped without a word
  std::string line;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        applyLine(line);
        line.clear();
        continue;
      }
      if (line.size() == kMaxLine) {
        base::Logf("[config] read {}: line longer than 64 KiB", path.string());
        std::fclose(f);
        return;
      }
      line.push_back(buf[i]);
    }
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        int e = errno;
        base::Logf("[config] read {}: {}", path.string(), std::strerror(e));
        std::fclose(f);
        return;
      }
      break;
    }
  }
  std::fclose(f);
  if (!line.empty()) applyLine(line);
}

void loadDotEnv() {
  std::error_code ec;
  fs::path wd = fs::current_path(ec);
  if (ec || wd.empty()) return;
  parseEnvFile(wd / ".env");
  fs::path parent = wd.parent_path();
  if (parent.empty() || parent == wd) return;
  parseEnvFile(parent / ".env");
}

// The absolute, cleaned form of p; p itself when the working directory is unknown.
std::string absolute(const std::string& p) {
  fs::path path(p);
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path wd = fs::current_path(ec);
    if (ec || wd.empty()) return p;
    path = wd / path;
  }
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Config Load() {
  loadDotEnv();
  Config c;
  c.Addr = env("KR_ADDR", "127.0.0.1:7788");
  c.DataDir = env("KR_DATA_DIR", "data");
  c.BaseURL = trimTrailingSlashes(env("ORVANE_BASE_URL", kDefaultBaseURL));
  c.APIKey = env("ORVANE_API_KEY", "");
  c.ForceMock = env("KR_MOCK", "") == "1";
  c.MockSpeed = envFloat("KR_MOCK_SPEED", 1);
  c.MockHold = env("KR_MOCK_HOLD", "");
  c.CNYPerUSD = envFloat("KR_CNY_PER_USD", 7.2);
  c.Markup = envFloat("KR_ORVANE_MARKUP", 1.3);
  c.RPM = envInt("KR_ORVANE_RPM", 50);
  c.Secret = env("KR_SECRET", "");
  c.RegisterURL = env("KR_REGISTER_URL", kDefaultRegisterURL);
  c.UserRuns = envInt("KR_USER_RUNS", 2);
  c.UserProjects = envInt("KR_USER_PROJECTS", 30);
  c.Edition = base::utf8::EqualFoldASCII(env("KR_EDITION", ""), "saas") ? "saas" : "client";

  std::string_view authDefault = c.BaseURL;
  if (authDefault.ends_with("/v1")) authDefault.remove_suffix(3);
  c.AuthURL = trimTrailingSlashes(env("ORVANE_AUTH_URL", authDefault));

  const char* lanes = std::getenv("KR_LANES");
  if (lanes) c.Lanes = parseLanes(lanes);
  // A cap of 0 (from a fraction below 1) would let no episode run at all; 1 is the least.
  c.MaxConcurrency = std::clamp<int64_t>(envInt("KR_MAX_CONCURRENCY", c.SaaS() ? 4 : 20), 1, 20);
  c.BodyBudgetMiB = std::clamp<int64_t>(envInt("KR_BODY_BUDGET_MB", 64), 4, 1 << 20);
  c.DataDir = absolute(c.DataDir);
  return c;
}

}  // namespace config
