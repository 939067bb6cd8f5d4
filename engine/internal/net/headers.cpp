/*
 * Keeps headers as a plain list searched from front to back, ignoring ASCII case, and checks names
 * and values for forbidden characters. The list methods do not call the validators, so a caller
 * that needs valid text must check it itself.
 */
#include "net/headers.h"

#include "base/utf8.h"

namespace net {

// An absent name and an empty value both give ""; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : list_) {
    if (base::utf8::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : list_) {
    if (base::utf8::EqualFoldASCII(e.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : list_) {
    if (base::utf8::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The new entry goes to the end, not to the old place: A:1, B:2, a:3 becomes B:2, A:9 after
  // setting A to 9.
  Del(name);
  list_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  list_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const Entry& e) { return base::utf8::EqualFoldASCII(e.first, name); });
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the test below 0x20.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace net
