#pragma once
// The routes a run registered for a project holds off (409, "该项目正在运行，请先暂停"): one
// table for the API's tests and the program's. The API's test holds it to the route table,
// so a route added under a project or a shot that writes is either held off, and tested so,
// or named among the few a run leaves open.

#include <string>
#include <string_view>
#include <vector>

namespace api::busytest {

struct Route {
  const char* method;
  const char* pattern;  // as the route table registers it
  const char* body;     // "{order}": the shots' ids in a new order
};

inline constexpr Route kHeldOff[] = {
    {"PATCH", "/api/projects/{id}", R"({"title":"x"})"},
    {"POST", "/api/projects/{id}/run", ""},
    {"POST", "/api/projects/{id}/season", ""},
    {"PATCH", "/api/projects/{id}/episodes/{eid}", R"({"selected":false})"},
    {"POST", "/api/projects/{id}/episodes/{eid}/rerun", R"({"from":"storyboard"})"},
    {"POST", "/api/projects/{id}/episodes/{eid}/approve", ""},
    {"POST", "/api/projects/{id}/episodes/{eid}/shots", R"({"action":"新镜头"})"},
    {"PUT", "/api/projects/{id}/episodes/{eid}/order", "{order}"},
    {"PATCH", "/api/shots/{id}", R"({"action":"改"})"},
    {"DELETE", "/api/shots/{id}", ""},
    {"POST", "/api/shots/{id}/regenerate", ""},
};

// Writes under a project that a run leaves open: pausing it, and deleting the project,
// which ends its run first.
inline constexpr Route kLeftOpen[] = {
    {"DELETE", "/api/projects/{id}", ""},
    {"POST", "/api/projects/{id}/pause", ""},
};

// Whether a route of the table writes under one project or one shot.
inline bool WritesUnderAProject(std::string_view method, std::string_view pattern) {
  return method != "GET" && (pattern.starts_with("/api/projects/{id}") || pattern.starts_with("/api/shots/{id}"));
}

struct Ids {
  std::string project, episode;
  std::string shot;       // the shot edited and retaken
  std::string deleted;    // the shot deleted
  std::vector<std::string> order;
};

struct Call {
  std::string method, path, body;
};

// The held-off routes as requests on these records.
inline std::vector<Call> HeldOffCalls(const Ids& ids) {
  auto replace = [](std::string s, std::string_view from, const std::string& to) {
    if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  std::string order = R"({"ids":[)";
  for (size_t i = 0; i < ids.order.size(); ++i) order += (i ? R"(,")" : R"(")") + ids.order[i] + R"(")";
  order += "]}";
  std::vector<Call> out;
  for (const Route& r : kHeldOff) {
    std::string path = r.pattern;
    if (path.starts_with("/api/shots/")) {
      path = replace(path, "{id}", std::string_view(r.method) == "DELETE" ? ids.deleted : ids.shot);
    } else {
      path = replace(replace(path, "{id}", ids.project), "{eid}", ids.episode);
    }
    out.push_back({r.method, path, std::string_view(r.body) == "{order}" ? order : r.body});
  }
  return out;
}

}  // namespace api::busytest
