#pragma once
// Helpers shared by the files of this folder only; not part of the public interface.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace net::internal {

// The value of one hexadecimal digit; -1 for any other character.
int HexVal(char c);

// Decodes %XX escapes (and "+" as a blank when asked); nullopt for a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Removes blanks and tabs around s.
inline std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" and back (nullopt when it does not parse).
std::string HttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view s);

// Ignores SIGPIPE once per process: a peer that vanishes mid-write must not end it.
void IgnoreSigpipe();

}  // namespace net::internal
