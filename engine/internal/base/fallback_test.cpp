/*
 * Drives the fallback walk with scripted models and compares both the result and the order of
 * calls. Walk turns each script word into a try's verdict and logs tries and failure reports in
 * one trace. The table then runs a fresh Walk per case, so traces do not mix. A last case leaves
 * out the optional functions and checks the built-in error.
 */
#include "base/fallback.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// A scripted try: "ok" succeeds, "retry"/"done"/"skip"/"skip!" fail with that verdict
// ("skip!" carries an error, "skip" none), "stop" fails and asks Failed to stop.

struct Walk {
  std::map<std::string, std::vector<std::string>> script;  // per model, one entry per try
  std::vector<std::string> trace;                           // "m#n" per try, "m!" per Failed

  Result<std::string> Run(const std::vector<std::string>& chain, int tries) {
    Fallback<std::string, std::string> fb;
    fb.Tries = tries;
    fb.Attempt = [&](const std::string& m, int n) -> Try<std::string> {
      trace.push_back(m + "#" + std::to_string(n));
      const auto& steps = script[m];
      // Tries beyond the end of the script count as "retry", so a model with no script fails until
      // its tries run out.
      std::string s = n < int(steps.size()) ? steps[n] : "retry";
      if (s == "ok") return {m + " answered"};
      if (s == "skip") return Try<std::string>::Skip();
      if (s == "skip!") return Try<std::string>::Skip(New(m + " unusable"));
      // "stop" maps to Done like "done" does, because the walk stops only when Failed says so; the
      // word survives at the end of the message for Failed to see.
      return Try<std::string>::Fail(New(m + " " + s), s == "retry" ? Then::Retry : Then::Done);
    };
    fb.Failed = [&](const std::string& m, Error& err) {
      trace.push_back(m + "!");
      if (err.Message().ends_with("stop")) {
        // err is the walk's own variable, so the new wording is what Run returns: "a stop" becomes
        // "halted: a stop".
        err = Wrap(err, "halted: {}");
        return After::Stop;
      }
      return After::Next;
    };
    // Keeps a real failure and fills in only when there was none, as when the sole model was
    // skipped without an error.
    fb.RanOut = [](Error last) { return last ? last : New("none tried"); };
    return fb.Run(chain);
  }
};

TEST(Fallback, WalksTheChain) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<std::string>> script;
    // Zero is allowed and still gives one try.
    int tries;
    std::string want;  // the value, or "error: <message>"
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {"first try answers", {{"a", {"ok"}}}, 3, "a answered", {"a#0"}},
      {"retries until an answer", {{"a", {"retry", "retry", "ok"}}}, 3, "a answered", {"a#0", "a#1", "a#2"}},
      {"tries run out, next model answers",
       {{"a", {"retry", "retry"}}, {"b", {"ok"}}},
       2,
       "b answered",
       {"a#0", "a#1", "a!", "b#0"}},
      {"done ends a model's tries", {{"a", {"done"}}, {"b", {"ok"}}}, 3, "b answered", {"a#0", "a!", "b#0"}},
      {"stop ends the walk with the reworded failure",
       {{"a", {"stop"}}, {"b", {"ok"}}},
       2,
       "error: halted: a stop",
       {"a#0", "a!"}},
      {"skipped models are not reported",
       {{"a", {"skip"}}, {"b", {"skip!"}}, {"c", {"ok"}}},
       2,
       "c answered",
       {"a#0", "b#0", "c#0"}},
      {"every model fails: the last failure", {{"a", {"done"}}, {"b", {"done"}}}, 2, "error: b done",
       {"a#0", "a!", "b#0", "b!"}},
      {"a skip's error counts as the last failure", {{"a", {"done"}}, {"b", {"skip!"}}}, 2, "error: b unusable",
       {"a#0", "a!", "b#0"}},
      {"nothing could be tried", {{"a", {"skip"}}}, 2, "error: none tried", {"a#0"}},
      {"at least one try", {{"a", {"retry"}}}, 0, "error: a retry", {"a#0", "a!"}},
  };
  for (const auto& c : cases) {
    Walk w{c.script, {}};
    std::vector<std::string> chain;
    // The chain follows the map's key order, not the order written in the table, so models must be
    // named alphabetically in the order they should be tried.
    for (const auto& [m, _] : c.script) chain.push_back(m);
    auto r = w.Run(chain, c.tries);
    EXPECT_EQ(r ? *r : "error: " + r.error().Message(), c.want) << c.name;
    EXPECT_EQ(w.trace, c.trace) << c.name;
  }
}

TEST(Fallback, EmptyChainWithoutRanOutStillFails) {
  Fallback<int, int> fb;
  // Never called, as the chain is empty; it would succeed, so a failure can only come from the
  // walk itself.
  fb.Attempt = [](const int&, int) -> Try<int> { return {1}; };
  auto r = fb.Run(std::vector<int>{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error());  // never an empty error that would read as success
}

}  // namespace
}  // namespace base
