#pragma once
// For the decoder fuzz targets: nlohmann's document keeps only the last value of a repeated
// key, so a text that repeats one is held to less than one that does not.

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fuzzing {

// True when some object of the text's first value gives a key twice.
inline bool RepeatsAKey(std::string_view text) {
  std::vector<std::set<std::string>> open;  // the keys seen in each open object
  bool found = false;
  auto seen = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      open.emplace_back();
    } else if (ev == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (ev == E::key && !open.empty() && parsed.is_string()) {
      found = found || !open.back().insert(parsed.get<std::string>()).second;
    }
    return !found;
  };
  std::istringstream in{std::string(text)};
  nlohmann::json ignored = nlohmann::json::parse(in, seen, false);  // only the key events matter
  return found;
}

}  // namespace fuzzing
