/*
 * Checks routing, middleware, request parsing and path cleaning in memory, with no socket or
 * server involved. The routing tests build a Router, pass it made-up requests through Serve and
 * read the reply: each handler answers with its own name, so the body tells which route won. The
 * middleware test calls a composed Handler directly and records the order of calls in a shared
 * trace. The remaining tests feed strings to Request::Make and CleanPath and compare the parsed or
 * cleaned results.
 */
#include <gtest/gtest.h>

#include "net/server.h"

namespace net {
namespace {

// A handler that answers with its own name and the path parameters it saw.
Handler Named(std::string name) {
  return [name](Request& r) {
    std::string out = name;
    // Parameters appear in the map's order, not the pattern's: "/api/projects/{id}/episodes/{eid}"
    // gives "eid=e2 id=p1".
    for (const auto& [k, v] : r.Params) out += " " + k + "=" + v;
    return Response::Text(200, out);
  };
}

Router ApiLikeRouter() {
  Router r;
  r.Inline("GET", "/api/health", Named("health"));
  r.Inline("GET", "/api/projects", Named("list"));
  r.Inline("POST", "/api/projects", Named("create"));
  r.Inline("GET", "/api/projects/{id}", Named("get"));
  r.Inline("PATCH", "/api/projects/{id}", Named("patch"));
  r.Inline("POST", "/api/projects/{id}/run", Named("run"));
  r.Inline("PATCH", "/api/projects/{id}/episodes/{eid}", Named("episode"));
  r.Inline("GET", "/api/projects/special", Named("special"));
  r.Inline("GET", "/media/", Named("media"));
  r.Inline("GET", "/media/projects/", Named("media-projects"));
  // With an empty method and the root subtree this route takes whatever no better route does, so a
  // table with it never answers 404 or 405.
  r.Inline("", "/", Named("ui"));
  return r;
}

TEST(Router, MostSpecificPatternWins) {
  Router r = ApiLikeRouter();
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/api/health", "health"},
      {"HEAD", "/api/health", "health"},
      {"DELETE", "/api/health", "ui"},  // the catch-all takes every method, so no 405
      {"GET", "/api/projects", "list"},
      {"POST", "/api/projects", "create"},
      {"GET", "/api/projects/p1", "get id=p1"},
      {"PATCH", "/api/projects/p1", "patch id=p1"},
      {"GET", "/api/projects/special", "special"},  // a literal beats {id}
      {"POST", "/api/projects/p1/run", "run id=p1"},
      {"PATCH", "/api/projects/p1/episodes/e2", "episode eid=e2 id=p1"},
      {"GET", "/api/projects/p1/episodes/e2", "ui"},
      {"GET", "/api/projects/", "ui"},     // {id} never matches an empty segment
      {"GET", "/api/projects/p1/", "ui"},  // exact patterns do not take a trailing "/"
      {"GET", "/media/", "media"},
      {"GET", "/media/a.png", "media"},
      {"GET", "/media/projects/p/x.mp4", "media-projects"},  // the longer subtree
      {"GET", "/media", "ui"},
      {"GET", "/api", "ui"},
      {"GET", "/", "ui"},
      {"PUT", "/anything/at/all", "ui"},
  };
  for (const auto& c : cases) {
    // Every case must end in 200, since a wrong choice still lands on some named handler; the body
    // comparison is what catches it.
    Request req = Request::Make(c.method, c.path);
    Response resp = r.Serve(req);
    EXPECT_EQ(resp.Status, 200) << c.method << " " << c.path;
    EXPECT_EQ(resp.Body, c.want) << c.method << " " << c.path;
  }
}

TEST(Router, NotFoundAndMethodNotAllowedAreConfigurable) {
  Router r;
  r.Inline("GET", "/api/items/{id}", Named("get"));
  r.Inline("DELETE", "/api/items/{id}", Named("del"));

  Request miss = Request::Make("GET", "/nope");
  Response resp = r.Serve(miss);
  EXPECT_EQ(resp.Status, 404);
  EXPECT_EQ(resp.Body, "404 page not found");

  Request wrong = Request::Make("POST", "/api/items/7");
  resp = r.Serve(wrong);
  EXPECT_EQ(resp.Status, 405);
  // POST fits neither route, so both methods are listed in sorted order, and HEAD joins them
  // because GET is there.
  EXPECT_EQ(resp.Header.Get("Allow"), "DELETE, GET, HEAD");

  r.NotFound([](Request&) { return Response::JSON(404, R"({"error":"not found"})"); });
  r.MethodNotAllowed([](Request&) { return Response::JSON(405, R"({"error":"method"})"); });
  // The same Request objects are served again, which also shows that handlers replaced after a
  // first Serve take effect at once.
  resp = r.Serve(miss);
  EXPECT_EQ(resp.Body, R"({"error":"not found"})");
  resp = r.Serve(wrong);
  EXPECT_EQ(resp.Body, R"({"error":"method"})");
  // The custom handler sets no Allow header; the router adds it to whatever reply comes back.
  EXPECT_EQ(resp.Header.Get("Allow"), "DELETE, GET, HEAD");
}

TEST(Router, ReRegistrationReplacesAndExplicitHeadBeatsGet) {
  Router r;
  r.Inline("GET", "/x", Named("first"));
  r.Inline("GET", "/x", Named("second"));
  // Registered after the GET route, which would also take HEAD, so the method rank and not the
  // order must decide.
  r.Inline("HEAD", "/x", Named("head"));
  Request get = Request::Make("GET", "/x");
  EXPECT_EQ(r.Serve(get).Body, "second");
  Request head = Request::Make("HEAD", "/x");
  EXPECT_EQ(r.Serve(head).Body, "head");
}

TEST(Middleware, ChainRunsOuterFirstAndStripPrefixRewritesPath) {
  std::vector<std::string> trace;
  auto tag = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      // The trace is captured by reference and must outlive the handlers; name and next are copied
      // into each layer.
      return [&trace, name, next](Request& r) {
        trace.push_back(name + ">");
        Response resp = next(r);
        trace.push_back("<" + name);
        resp.Header.Add("X-Seen", name);
        return resp;
      };
    };
  };
  std::string seen_path;
  Handler inner = StripPrefix("/media/", [&](Request& r) {
    seen_path = r.Path;
    trace.push_back("handler");
    return Response::Text(200, "ok");
  });
  Handler h = Chain(inner, {tag("log"), tag("gate")});

  Request req = Request::Make("GET", "/media/projects/p1/a.png?v=3");
  Response resp = h(req);
  EXPECT_EQ(seen_path, "projects/p1/a.png");
  EXPECT_EQ(trace, (std::vector<std::string>{"log>", "gate>", "handler", "<gate", "<log"}));
  // Headers are added on the way out, so the inner layer's value comes first, the reverse of the
  // order of entry.
  EXPECT_EQ(resp.Header.Values("X-Seen"), (std::vector<std::string>{"gate", "log"}));

  // A middleware may answer on its own; the handler then never runs.
  trace.clear();
  Middleware deny = [](Handler) -> Handler { return [](Request&) { return Response::Text(403, "no"); }; };
  // The log layer sits outside deny and so still sees the request and the refusal. The request's
  // path was already stripped by the call above, which does not matter as inner is never reached.
  Response denied = Chain(inner, {tag("log"), deny})(req);
  EXPECT_EQ(denied.Status, 403);
  EXPECT_EQ(trace, (std::vector<std::string>{"log>", "<log"}));

  Request other = Request::Make("GET", "/elsewhere");
  // Without a not-found handler, StripPrefix itself answers 404 for a path outside its prefix.
  EXPECT_EQ(inner(other).Status, 404);
}

TEST(Request, QueryCookiesAndDecodedPath) {
  // One target holds the edge cases together: an escaped space, a three-byte UTF-8 character, a
  // repeated key, a key without "=", a plus sign and the broken escape "%zz", which must come back
  // unchanged.
  Request r = Request::Make("GET", "/a%20b/%E5%89%A7?project=p%201&x=1&x=2&flag&name=a+b&bad=%zz");
  r.Header.Add("Cookie", "theme=dark; kr_session=\"abc123\"");
  // A second Cookie header in another letter case: Cookie must search both, while HeaderValue
  // below returns just the first.
  r.Header.Add("cookie", "late=1");
  EXPECT_EQ(r.Path, "/a b/剧");
  EXPECT_EQ(r.RawQuery, "project=p%201&x=1&x=2&flag&name=a+b&bad=%zz");
  EXPECT_EQ(r.Query("project"), "p 1");
  EXPECT_EQ(r.Query("x"), "1");
  EXPECT_EQ(r.QueryAll("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_FALSE(r.HasQuery("missing"));
  EXPECT_EQ(r.Query("name"), "a b");
  EXPECT_EQ(r.Query("bad"), "%zz");
  EXPECT_EQ(r.Cookie("kr_session"), "abc123");
  EXPECT_EQ(r.Cookie("theme"), "dark");
  EXPECT_EQ(r.Cookie("late"), "1");
  EXPECT_EQ(r.Cookie("none"), std::nullopt);
  EXPECT_EQ(r.HeaderValue("COOKIE"), "theme=dark; kr_session=\"abc123\"");
}

TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"projects/p1/a.png", "/projects/p1/a.png"},
      {"/projects//p1///a.png", "/projects/p1/a.png"},
      {"/projects/p1/../../kestrun.db", "/kestrun.db"},
      {"/../../../etc/passwd", "/etc/passwd"},
      {"/projects/./p1/", "/projects/p1/"},
      {"/projects/p1/..", "/projects"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace net
