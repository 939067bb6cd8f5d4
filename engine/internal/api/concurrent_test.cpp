// Requests of one online user that arrive together: the project limit and the gateway key
// hold as they do for requests one after another.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/test_online.h"
#include "store/store.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using testonline::Online;
using testonline::Reply;

size_t ownedBy(Online& o, const std::string& owner) {
  auto all = o.rig.st->Projects();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const store::Project& p) { return p.Owner == owner; }));
}

// Starts fn(i) on n threads at once and waits for all of them.
template <class Fn>
void together(int n, Fn fn) {
  std::barrier start(n);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : ts) t.join();
}

// A user one below the limit sends 50 creates at once, round after round: one is stored,
// the others answer 429, and the user never owns more than the limit. Another user's
// create in the same burst is not held to the first user's count.
TEST(Concurrent, CreatesNeverPassTheProjectLimit) {
  constexpr int kLimit = 5, kBurst = 50, kRounds = 6;
  Online o;
  o.rig.cfg.UserProjects = kLimit;
  o.build(std::string(testonline::kSecret));
  std::string lin = o.SignIn(testonline::lin());
  std::string mo = o.SignIn(testonline::mo());
  const std::string linID = testonline::lin().ID, moID = testonline::mo().ID;
  for (int i = 0; i < kLimit - 1; ++i) ASSERT_EQ(o.Send("POST", "/api/projects", {{"title", "旧"}}, lin).Status, 201);

  const std::string full = fmt::format("在线版每个账号最多 {} 个项目，请先删除旧项目", kLimit);
  size_t most = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ownedBy(o, linID), size_t(kLimit - 1));
    std::vector<Reply> got(kBurst + 1);
    together(kBurst + 1, [&](int i) {
      got[i] = o.Send("POST", "/api/projects", {{"title", "新"}}, i == kBurst ? mo : lin);
    });
    int stored = 0;
    for (int i = 0; i < kBurst; ++i) {
      if (got[i].Status == 201) {
        ++stored;
        continue;
      }
      EXPECT_EQ(got[i].Status, 429) << got[i].Body;
      EXPECT_EQ(got[i].Error(), full);
    }
    most = std::max(most, ownedBy(o, linID));
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(ownedBy(o, linID), size_t(kLimit));
    // Mo, below the limit until the last round, is refused only once at it.
    EXPECT_EQ(got[kBurst].Status, round < kLimit ? 201 : 429) << got[kBurst].Body;
    EXPECT_EQ(ownedBy(o, moID), size_t(std::min(round + 1, kLimit)));

    // Back to one below the limit for the next round.
    auto p = o.rig.st->Projects();
    auto it = std::find_if(p.begin(), p.end(), [&](const store::Project& x) { return x.Owner == linID; });
    ASSERT_NE(it, p.end());
    ASSERT_EQ(o.Send("DELETE", "/api/projects/" + it->ID, nullptr, lin).Status, 200);
  }
  std::printf("most projects owned after %d bursts of %d creates (limit %d): %zu\n", kRounds, kBurst, kLimit, most);
}

// Three first sign-ins of one account at once, while the gateway takes its time to make a
// key: one key is made, and all three see its prefix, which is also the one kept.
TEST(Concurrent, FirstSignInsMakeOneKey) {
  Online o;
  testkit::Reply slow;
  slow.Delay = 500ms;
  slow.Builtin = true;
  o.rig.gw->Always("POST", "/dash/keys", slow);
  constexpr int kSignIns = 3;
  std::vector<Reply> got(kSignIns);
  together(kSignIns, [&](int i) { got[i] = o.Login("lin@example.com", "pw-lin"); });

  std::set<std::string> prefixes;
  for (const Reply& r : got) {
    ASSERT_EQ(r.Status, 200) << r.Body;
    prefixes.insert(r.JSON()["user"]["key_prefix"].get<std::string>());
  }
  size_t made = o.rig.gw->Count("/dash/keys");
  EXPECT_EQ(made, 1u);
  ASSERT_EQ(prefixes.size(), 1u);
  EXPECT_FALSE(prefixes.begin()->empty());
  EXPECT_EQ(o.rig.st->User(testonline::lin().ID)->KeyPrefix, *prefixes.begin());
  std::printf("keys made by %d concurrent first sign-ins: %zu\n", kSignIns, made);
}

}  // namespace
}  // namespace api
