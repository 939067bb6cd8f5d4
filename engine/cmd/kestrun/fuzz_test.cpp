// Malformed and mutated bodies over every JSON route of the desktop edition, through the
// built program on one keep-alive connection: no crash, no status outside the route's own,
// every reply valid JSON, the program still answering, every stored record still readable,
// and the database file sound after the program stops. The bodies come from valid ones by
// seeded mutation, so a failure names the route and index that reproduce it.

#include <signal.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/num.h"
#include "blackbox.h"
#include "testing/program.h"

namespace {

using namespace blackbox;

// Enough bodies per route for more than 10,000 in all.
constexpr int kPerRoute = 670;

// Raw JSON texts put in place of a value.
const std::vector<std::string> kValues = {
    R"("")", R"("文本")", "0", "-1", "1", "true", "false", "null", "[]", "{}", R"([1,"a",null])", R"({"a":{"b":[]}})",
    "1e400", "-1e400", "1e-400", "9223372036854775807", "9223372036854775808", "-9223372036854775809",
    "18446744073709551616", "123456789012345678901234567890123456789", "-0", "0.5", "1E2", "2.5e3",
    // Not JSON.
    "01", "-", "1.", ".5", "NaN", "Infinity", "+1", "0x10", "'x'", "tru", "nul", "\"open",
    // Strings with escapes, invalid UTF-8 and NUL.
    R"("\ud800")", R"("\udc00\ud800")", R"("\u00")", R"("\x41")", R"("\u0000")", R"("a\/b\n\t")", "\"\xff\"",
    "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xe4\xb8\"", "\"\xf4\x90\x80\x80\"", "\"ab\x80\"", std::string("\"a\0b\"", 5),
    "\"<script>&amp;\"", "\"  \"", "\"\\\"\""};

class Mutator {
 public:
  explicit Mutator(std::string_view seed) : rnd_(base::HashFnv1a64(seed)) {}

  // One to three mutations of a valid body.
  std::string Mutate(std::string body) {
    int rounds = 1 + static_cast<int>(n(3));
    for (int i = 0; i < rounds; ++i) body = once(std::move(body));
    return body;
  }

 private:
  int64_t n(int64_t k) { return rnd_.Intn(k); }
  size_t pos(const std::string& s) { return static_cast<size_t>(n(static_cast<int64_t>(s.size()) + 1)); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(n(static_cast<int64_t>(v.size())))];
  }

  std::string nested(size_t depth, bool closed) {
    bool objects = n(2) == 0;
    std::string out;
    for (size_t i = 0; i < depth; ++i) out += objects ? R"({"a":)" : "[";
    out += "1";
    if (closed) {
      for (size_t i = 0; i < depth; ++i) out += objects ? "}" : "]";
    }
    return out;
  }

  std::string value() {
    switch (n(6)) {
      case 0: return nested(static_cast<size_t>(pick<int64_t>({10, 100, 3000})), n(4) != 0);
      case 1: {
        std::string s = "\"";
        for (int64_t i = 0, k = pick<int64_t>({10, 300, 3000}); i < k; ++i) s += "字";
        return s + "\"";
      }
      case 2: {
        std::string s = "[";
        for (int64_t i = 0, k = pick<int64_t>({10, 300}); i < k; ++i) s += i ? R"(,"c1")" : R"("c1")";
        return s + "]";
      }
      default: return pick(kValues);
    }
  }

  // Every value's place in a document, as JSON pointers.
  static void places(const ojson& v, const ojson::json_pointer& at, std::vector<ojson::json_pointer>& out) {
    out.push_back(at);
    if (v.is_object()) {
      for (const auto& [k, x] : v.items()) places(x, at / k, out);
    } else if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) places(v[i], at / i, out);
    }
  }

  // A value of the document replaced by raw text (which may be no JSON at all).
  std::string replaceValue(const ojson& doc, const std::string& raw) {
    std::vector<ojson::json_pointer> at;
    places(doc, ojson::json_pointer(), at);
    const char* mark = "\x01mark\x01";
    ojson copy = doc;
    copy[pick(at)] = mark;
    std::string text = copy.dump(-1, ' ', false, ojson::error_handler_t::replace);
    std::string quoted = ojson(mark).dump();
    size_t p = text.find(quoted);
    return p == std::string::npos ? text : text.replace(p, quoted.size(), raw);
  }

  std::string once(std::string s) {
    // Only small bodies are taken apart: the walk below recurses.
    ojson doc = s.size() < 4096 ? ojson::parse(s, nullptr, false) : ojson();
    bool structured = !doc.is_discarded() && doc.is_object() && !doc.empty();
    switch (n(structured ? 14 : 6)) {
      case 0: return s.substr(0, pos(s));  // truncation
      case 1: {                               // a flipped bit
        if (s.empty()) return s;
        s[pos(s) % s.size()] ^= static_cast<char>(1 << n(8));
        return s;
      }
      case 2: return s.insert(pos(s), 1, static_cast<char>(n(256)));  // a stray byte
      case 3: {                                                        // a span cut out
        size_t p = pos(s);
        return s.erase(p, static_cast<size_t>(n(16)));
      }
      case 4: {  // something around the value
        switch (n(6)) {
          case 0: return s + s;
          case 1: return "\xEF\xBB\xBF" + s;
          case 2: return " \r\n\t" + s + "garbage";
          case 3: return std::string(1, '\0') + s;
          case 4: return s + std::string(1, '\0');
          default: return pick<std::string>({"", " ", "null", "[]", "0", R"("text")", "[{}]", "{}{", "}"});
        }
      }
      case 5: return value();  // a whole body of its own
      case 6:
      case 7:
      case 8: return replaceValue(doc, value());  // a value of another type, huge, or not JSON
      case 9: {                                   // a key given twice
        std::string key = doc.begin().key();
        for (int64_t i = n(static_cast<int64_t>(doc.size())); i > 0; --i) key = std::next(doc.begin(), i).key();
        std::string dup = ojson(key).dump() + ":" + value() + ",";
        return s.insert(s.find('{') + 1, dup);
      }
      case 10: {  // a key made strange
        std::string key = pick<std::string>({"", "\xff", std::string("a\0b", 3), "\\u0000", "title\"", "__proto__"});
        return s.insert(s.find('{') + 1, "\"" + key + "\":1,");
      }
      case 11: {  // a value that is a list or an object holding the original
        std::string wrapped = n(2) ? "[" + s + "]" : R"({"x":)" + s + "}";
        return wrapped;
      }
      default: return replaceValue(doc, pick(kValues));
    }
  }

  base::Rand rnd_;
};

struct Route {
  std::string method, path;
  std::vector<std::string> seeds;  // valid bodies
  std::set<int> statuses;          // every status the route may answer
};

TEST(Fuzz, MutatedBodiesOverEveryJSONRoute) {
  testkit::ProgramOptions o;
  o.Env["KR_MOCK_SPEED"] = "1000";
  auto p = startSeeded(o);
  ASSERT_TRUE(p);

  // Valid bodies to start from, with real identifiers and codes.
  Reply cat = call(*p, "GET", "/api/catalog");
  ASSERT_EQ(cat.status, 200) << cat.body;
  std::string fix = cat.json["fix_codes"][0]["code"];
  std::string video = cat.json["routing"]["video"]["standard"]["dialogue"][0];
  std::string routing = cat.json["routing"].dump();
  const std::string prj = "/api/projects/" + std::string(kPrj), other = "/api/projects/" + std::string(kOther);
  const std::string ep1 = prj + "/episodes/" + std::string(kEp1);
  const std::string shotPatch =
      R"("scene_key":"s1","kind":"action","characters":["c1"],"camera":"推","composition":"中景","action":"走",)"
      R"("dialogue":"你好","speaker":"c1","emotion":"喜","duration":5,"transition":"fade","continuity":"c",)"
      R"("goal":"g","blocking":"b","open_state":"o","beats":"b","close_state":"c","camera_end":"e","audio":"a",)"
      R"("hold":"h","avoid":"v","lineart_prompt":"l","color_prompt":"c","video_prompt":"v","trim_in":0.5,)"
      R"("trim_out":0.25,"disabled":false)";
  const std::vector<Route> routes = {
      {"POST", "/api/projects",
       {R"({"title":"雨夜","brief":"一封信","genre":"都市","style":"写实","auto_episodes":false,"episodes":3,)"
        R"("ep_seconds":40,"mode":"season","concurrency":2,"previz_gate":false,"subtitles":true,"aspect":"16:9",)"
        R"("language":"粤语","tier":"draft","hit_ids":["f-1","hit_none"]})",
        R"({"auto_episodes":true,"mode":"test"})"},
       {201, 400}},
      {"PATCH", other,
       {R"({"title":"t","brief":"b","genre":"g","style":"s","language":"l","tier":"premium","mode":"season",)"
        R"("concurrency":3,"previz_gate":true,"subtitles":false})"},
       {200, 400, 409}},
      {"POST", other + "/season", {R"({"concurrency":2})"}, {202, 400, 409}},
      {"PATCH", prj + "/episodes/" + std::string(kEp2), {R"({"selected":true})"}, {200, 400, 409}},
      {"POST", other + "/episodes/" + std::string(kOtherEp) + "/rerun", {R"({"from":"storyboard"})", R"({"from":"script"})"},
       {202, 400, 409}},
            // An "after" that names no shot of the episode is the engine's "未找到".
      {"POST", ep1 + "/shots", {R"({"after":"sh_bb1",)" + shotPatch + "}"}, {201, 400, 404, 409}},
      {"PUT", ep1 + "/order", {R"({"ids":["sh_bb1","sh_bb2","sh_bb3"]})"}, {200, 400, 409}},
      {"PATCH", "/api/shots/" + std::string(kShots[1]), {"{" + shotPatch + "}"}, {200, 400, 409}},
      {"POST", "/api/shots/" + std::string(kShots[2]) + "/regenerate",
       {R"({"stage":"keyframe","model":")" + video + R"(","fixes":[")" + fix + R"("]})", R"({"stage":"video"})"},
       {202, 400, 409}},
      {"PUT", "/api/settings", {R"({"base_url":"http://127.0.0.1:9"})"}, {200, 400}},
      {"POST", "/api/models/probe",
       {R"({"model":"seedance-2.0","prompt":"p","images":["http://127.0.0.1:1/a.png"],"aspect":"9:16",)"
        R"("tier":"draft","duration":5,"max_tokens":10,"json":true})"},
       {200, 400}},
      {"PUT", "/api/routing", {routing}, {200, 400}},
      {"PUT", "/api/lanes/llm", {R"({"limit":4})"}, {200, 400}},
      {"POST", "/api/estimate", {R"({"tier":"standard","episodes":12,"ep_seconds":90})"}, {200, 400}},
      {"POST", "/api/hits/analyze", {R"({"text":"霸总短剧《雨夜》热榜第一，评论说反转太爽"})"}, {200, 400, 502}},
  };

  // Bodies too costly to draw often: deep nesting closed and open, a long text.
  const std::vector<std::string> extremes = {std::string(100000, '[') + std::string(100000, ']'),
                                             std::string(100000, '[') + "1",
                                             R"({"a":)" + std::string(50000, '{'),
                                             R"({"title":")" + std::string(1u << 20, 'x') + "\"}"};
  int sent = 0, faults = 0;
  std::map<std::string, std::map<int, int>> seen;  // route → status → count
  for (int i = -static_cast<int>(extremes.size()); i < kPerRoute && faults < 10; ++i) {
    for (const Route& r : routes) {
      std::string name = r.method + " " + r.path;
      Mutator m(fmt::format("{} #{}", name, i));
      std::string body = i < 0 ? extremes[static_cast<size_t>(-i - 1)]
                               : m.Mutate(r.seeds[static_cast<size_t>(i) % r.seeds.size()]);
      Reply rep = call(*p, r.method, r.path, body);
      ++sent;
      ++seen[name][rep.status];
      bool ok = r.statuses.contains(rep.status) && !rep.json.is_null() &&
                (rep.status < 400 || !rep.error().empty());
      if (!ok) {
        ++faults;
        ADD_FAILURE() << name << " #" << i << " → " << rep.status << " " << rep.transport << "\n  reply "
                      << rep.body.substr(0, 300) << "\n  body " << ojson(body.substr(0, 300)).dump(-1, ' ', true,
                                                                                                ojson::error_handler_t::replace);
        if (!p->Running()) break;
        continue;
      }
      // Keep the fixture as it was: pause what was started, remove what was inserted.
      if (rep.status == 202) {
        std::string_view pid = r.path.ends_with("/regenerate") ? kPrj : kOther;
        EXPECT_EQ(call(*p, "POST", "/api/projects/" + std::string(pid) + "/pause").status, 200);
      }
      if (rep.status == 201 && r.path.ends_with("/shots")) {
        EXPECT_EQ(call(*p, "DELETE", "/api/shots/" + rep.json["id"].get<std::string>()).status, 200);
      }
    }
    if (!p->Running()) break;
  }
  EXPECT_GE(sent, 10000);
  for (const auto& [name, counts] : seen) {
    std::string line;
    for (auto [status, count] : counts) line += fmt::format(" {}×{}", status, count);
    RecordProperty(name, line);
  }

  // Still answering, and everything stored can be read back.
  ASSERT_TRUE(p->Running()) << p->Stderr().substr(0, 4000);
  EXPECT_EQ(call(*p, "GET", "/api/health").status, 200);
  Reply list = call(*p, "GET", "/api/projects");
  ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
  ASSERT_TRUE(list.json.is_array());
  EXPECT_GT(list.json.size(), 2u);
  for (const auto& row : list.json) {
    Reply one = call(*p, "GET", "/api/projects/" + row["id"].get<std::string>());
    EXPECT_EQ(one.status, 200) << row["id"] << ": " << one.body.substr(0, 300);
    EXPECT_TRUE(one.json.is_object()) << row["id"];
  }
  for (const char* path : {"/api/hits", "/api/settings", "/api/catalog", "/api/stats", "/api/ledger"}) {
    Reply r = call(*p, "GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.substr(0, 300);
    EXPECT_FALSE(r.json.is_null()) << path;
  }

  ASSERT_FALSE(p->Signal(SIGTERM));
  EXPECT_EQ(p->Wait(), 0) << p->Stderr().substr(0, 4000);
  EXPECT_EQ(rows(dbPath(*p), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
