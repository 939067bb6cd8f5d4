/*
 * Turns a JSON text into gateway options plus a list of scripted routes, then starts a fake
 * gateway from the result. The small readers at the top share one convention: a key that is absent
 * or null leaves the target as it was, so the defaults of the options survive, and a wrong type
 * gives an error. LoadScenario runs them section by section and stops at the first fault, so a
 * caller gets a whole scenario or none. StartScenario then launches the gateway from the options
 * and hands it each route's replies in file order.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "testing/fake_gateway.h"

namespace testkit {

namespace {

using json = nlohmann::json;

// Reads obj[key] into out when present; a value of the wrong type is an error.
base::Error str(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("scenario: {} must be a string", key);
  out = it->get<std::string>();
  return {};
}

// Accepts only a JSON true or false: 0, 1 and "true" are errors. An absent key keeps the caller's
// value.
base::Error flag(const json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Errorf("scenario: {} must be true or false", key);
  out = it->get<bool>();
  return {};
}

base::Error strings(const json& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Errorf("scenario: {} must be a list of strings", key);
  // Cleared only once the value is known to be a list, so an absent key keeps the default entries
  // while an empty list replaces them with nothing.
  out.clear();
  for (const json& v : *it) {
    if (!v.is_string()) return base::Errorf("scenario: {} must be a list of strings", key);
    out.push_back(v.get<std::string>());
  }
  return {};
}

// Hands back a pointer into obj rather than a copy, so it is valid only while obj lives and is not
// modified.
base::Error object(const json& obj, std::string_view key, const json*& out) {
  // LoadScenario reuses one pointer for several sections; without this reset an absent "queue"
  // would be read from the "chat" object found before it.
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return base::Errorf("scenario: {} must be an object", key);
  out = &*it;
  return {};
}

// Builds one reply in a fixed order: the status first, then the body, then the timing and fault
// settings. Of the body keys only one is used, "json" before "text" before "content".
base::Result<Reply> readReply(const json& j) {
  if (!j.is_object()) return base::Fail(base::New("scenario: a reply must be an object"));
  Reply r;
  if (auto it = j.find("status"); it != j.end()) {
    if (!it->is_number_integer()) return base::Fail(base::New("scenario: status must be a whole number"));
    r.Status = it->get<int>();
  }
  if (auto it = j.find("json"); it != j.end()) {
    // The factory makes a whole new Reply and overwrites r, so the status has to be read before
    // this and every other field set after it. With {"status": 503, "json": {}} the 503 gets
    // through as the argument. A null under "json" counts as a body here, not as an absent key.
    r = Reply::JSON(r.Status, *it);
  } else if (auto t = j.find("text"); t != j.end()) {
    if (!t->is_string()) return base::Fail(base::New("scenario: text must be a string"));
    r = Reply::Text(r.Status, t->get<std::string>());
  } else if (auto c = j.find("content"); c != j.end()) {
    // A string is taken as it stands and any other value becomes compact JSON text, so [1, 2]
    // gives "[1,2]". The replace handler puts U+FFFD in place of invalid UTF-8, where the default
    // handler would throw.
    r.Content = c->is_string() ? c->get<std::string>() : c->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (auto it = j.find("delay_ms"); it != j.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0) {
      return base::Fail(base::New("scenario: delay_ms must be a whole number of 0 or more"));
    }
    r.Delay = std::chrono::milliseconds(it->get<int64_t>());
  }
  TRY(flag(j, "hang", r.Hang));
  TRY(flag(j, "drop", r.Drop));
  TRY(flag(j, "builtin", r.Builtin));
  std::string partial;
  TRY(str(j, "partial", partial));
  // Tests for the key and not for a non-empty text, so "partial": "" still sets the field.
  if (j.contains("partial")) r.Partial = partial;
  return r;
}

// A relative file name is taken from dir.
std::string inDir(std::string_view dir, const std::string& name) {
  // An empty name has to stay empty: LoadScenario passes an absent while_file through here, and
  // joining it would turn "no file" into the folder itself. With dir "/t/s", "clip.mp4" becomes
  // "/t/s/clip.mp4" while "/clip.mp4" is kept.
  if (name.empty() || dir.empty() || std::filesystem::path(name).is_absolute()) return name;
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// Relative file names in the text are resolved against dir; with an empty dir they are kept as
// written. Keys that are not looked up here are ignored without an error.
base::Result<Scenario> LoadScenario(std::string_view text, std::string_view dir) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "scenario: {}"));
  json doc = std::move(*parsed);
  if (!doc.is_object()) return base::Fail(base::New("scenario: the file must hold a JSON object"));
  Scenario sc;
  Options& o = sc.Opts;
  TRY(str(doc, "addr", o.Addr));
  TRY(strings(doc, "keys", o.Keys));

  const json* sub = nullptr;
  TRY(object(doc, "chat", sub));
  if (sub) {
    TRY(str(*sub, "content", o.ChatContent));
    TRY(str(*sub, "json_content", o.JSONContent));
  }
  TRY(object(doc, "queue", sub));
  if (sub) {
    TRY(strings(*sub, "statuses", o.QueueStatuses));
    std::string urls;
    TRY(str(*sub, "urls", urls));
    // A queue section without "urls", or with an empty one, selects Gateway. Without a queue
    // section this code does not run and the option keeps its default.
    if (urls == "upstream") {
      o.QueueReports = QueueURLs::Upstream;
    } else if (urls == "none") {
      o.QueueReports = QueueURLs::None;
    } else if (urls.empty() || urls == "gateway") {
      o.QueueReports = QueueURLs::Gateway;
    } else {
      return base::Fail(base::Errorf("scenario: queue.urls must be gateway, upstream or none, not {:?}", urls));
    }
    TRY(flag(*sub, "app_paths", o.QueueAppPaths));
    TRY(flag(*sub, "inline", o.QueueInline));
  }
  TRY(object(doc, "tasks", sub));
  if (sub) TRY(strings(*sub, "statuses", o.TaskStatuses));
  // These three are handed over as raw JSON with no type check, and unlike the other keys a null
  // is passed on too.
  if (auto it = doc.find("balance"); it != doc.end()) o.Balance = *it;
  if (auto it = doc.find("generations"); it != doc.end()) o.Generations = *it;
  if (auto it = doc.find("packages"); it != doc.end()) o.Packages = *it;
  TRY(flag(doc, "payments", o.Payments));

  if (auto it = doc.find("accounts"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::New("scenario: accounts must be a list"));
    for (const json& a : *it) {
      if (!a.is_object()) return base::Fail(base::New("scenario: an account must be an object"));
      Account acc;
      // An id may be written as a number or a string, and 42 and "42" give the same account ID.
      // Anything else, such as 1.5, falls to str and is refused there.
      if (auto id = a.find("id"); id != a.end() && id->is_number_integer()) {
        acc.ID = std::to_string(id->get<int64_t>());
      } else {
        TRY(str(a, "id", acc.ID));
      }
      TRY(str(a, "name", acc.Name));
      TRY(str(a, "email", acc.Email));
      TRY(str(a, "phone", acc.Phone));
      TRY(str(a, "password", acc.Password));
      TRY(flag(a, "disabled", acc.Disabled));
      o.Accounts.push_back(std::move(acc));
    }
  }

  std::string videoFile;
  TRY(str(doc, "video_file", videoFile));
  if (!videoFile.empty()) {
    videoFile = inDir(dir, videoFile);
    // The video is read whole at load time, so the scenario no longer needs the file afterwards.
    // Binary mode keeps the bytes free of line-ending translation.
    std::ifstream in(videoFile, std::ios::binary);
    if (!in) return base::Fail(base::Errorf("scenario: cannot read video_file {}", videoFile));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    o.VideoBytes = bytes.str();
  }

  if (auto it = doc.find("routes"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::New("scenario: routes must be a list"));
    for (const json& r : *it) {
      if (!r.is_object()) return base::Fail(base::New("scenario: a route must be an object"));
      Scenario::Route route;
      TRY(str(r, "method", route.Method));
      TRY(str(r, "path", route.Path));
      if (route.Path.empty()) return base::Fail(base::New("scenario: a route needs a path"));
      TRY(str(r, "when", route.When.Body));
      TRY(str(r, "while_file", route.When.File));
      // Only the path is worked out here. The file is not opened or required to exist, unlike
      // video_file.
      route.When.File = inDir(dir, route.When.File);
      if (auto rs = r.find("replies"); rs != r.end() && !rs->is_null()) {
        if (!rs->is_array()) return base::Fail(base::New("scenario: replies must be a list"));
        for (const json& one : *rs) route.Replies.push_back(TRY(readReply(one)));
      }
      if (auto a = r.find("always"); a != r.end() && !a->is_null()) route.Always = TRY(readReply(*a));
      sc.Routes.push_back(std::move(route));
    }
  }
  return sc;
}

// The caller owns the returned gateway. A route with two replies and an "always" makes two Push
// calls and then one Always call, all with the same condition; a route with neither registers
// nothing.
base::Result<std::unique_ptr<FakeGateway>> StartScenario(const Scenario& sc) {
  auto gw = TRY(FakeGateway::Start(sc.Opts));
  for (const Scenario::Route& r : sc.Routes) {
    for (const Reply& one : r.Replies) gw->Push(r.Method, r.Path, one, r.When);
    if (r.Always) gw->Always(r.Method, r.Path, *r.Always, r.When);
  }
  return gw;
}

}  // namespace testkit
