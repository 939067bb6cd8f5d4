#pragma once
// HTTP header lists shared by the server and the client: names compare without regard to
// ASCII letter case, order and repeats are kept as received.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : list_(entries) {}

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name in order (repeated headers).
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value (for Set-Cookie and other repeatable headers).
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every entry; the list keeps its memory for the next ones.
  void Clear() { list_.clear(); }

  const std::vector<Entry>& Entries() const { return list_; }
  bool Empty() const { return list_.empty(); }
  size_t Size() const { return list_.size(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  std::vector<Entry> list_;
};

// A header name is an RFC 9110 token; a value holds no control characters except tab.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace net
