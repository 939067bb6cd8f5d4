#pragma once
// Decodes a QR PNG with zbarimg (Debian's zbar-tools), for tests here and in the API.

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace qr {

inline bool HaveDecoderForTesting() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

// The text zbarimg reads from the image; nullopt when it reads nothing.
inline std::optional<std::string> DecodeForTesting(const std::string& png) {
  testkit::TempDir dir("kr-qr-");
  std::string path = (dir.Path() / "code.png").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << png;
  }
  std::string cmd = "zbarimg --raw -q '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace qr
