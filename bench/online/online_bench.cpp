// What the gate costs on every online request: one SHA-256 of the cookie value, then the
// session and its user from the store's memory. Lookups run over stores of 1k and 10k
// sessions (a hit and a miss), so the figures show whether the table size matters. Then
// the two database writes of every sign-in, and the login limiter's attempts from new
// addresses once it holds 1k, 10k or 100k of them.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/auth.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

void BM_NewToken(benchmark::State& state) {
  for (auto _ : state) {
    auto t = auth::NewToken();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NewToken);

void BM_HashToken(benchmark::State& state) {
  std::string token = auth::NewToken()->Token;
  for (auto _ : state) {
    std::string h = auth::HashToken(token);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashToken);

// A store in a folder of its own with n users' sessions; the tokens of the first few.
struct Sessions {
  fs::path dir;
  std::unique_ptr<store::Store> st;
  std::vector<std::string> tokens;

  explicit Sessions(int n) {
    dir = fs::temp_directory_path() / fmt::format("online_bench_{}_{}", ::getpid(), n);
    fs::remove_all(dir);
    fs::create_directories(dir);
    st = std::move(*store::Store::Open((dir / "kestrun.db").string()));
    for (int u = 0; u < 64; ++u) {
      store::User usr;
      usr.ID = fmt::format("u{}", u);
      usr.Name = fmt::format("用户{}", u);
      (void)st->SaveUser(usr);
    }
    int64_t later = store::Now() + int64_t(720) * 3600 * 1000;
    for (int i = 0; i < n; ++i) {
      auto t = *auth::NewToken();
      store::Session s;
      s.UserID = fmt::format("u{}", i % 64);
      s.ExpiresAt = later;
      (void)st->PutSession(t.Hash, s);
      if (tokens.size() < 256) tokens.push_back(t.Token);
    }
  }
  ~Sessions() {
    st.reset();
    fs::remove_all(dir);
  }
};

Sessions& sessions(int n) {
  static std::map<int, std::unique_ptr<Sessions>> made;
  auto& s = made[n];
  if (!s) s = std::make_unique<Sessions>(n);
  return *s;
}

// The gate's whole check: hash, session, user.
void BM_SessionUser(benchmark::State& state) {
  Sessions& s = sessions(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& token = s.tokens[i++ % s.tokens.size()];
    auto sess = s.st->Session(auth::HashToken(token));
    auto u = s.st->User(sess->UserID);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_SessionUser)->Arg(1000)->Arg(10000);

// The lookups alone, with the hash made beforehand.
void BM_SessionLookup(benchmark::State& state) {
  Sessions& s = sessions(static_cast<int>(state.range(0)));
  std::vector<std::string> hashes;
  for (const auto& t : s.tokens) hashes.push_back(auth::HashToken(t));
  size_t i = 0;
  for (auto _ : state) {
    auto sess = s.st->Session(hashes[i++ % hashes.size()]);
    benchmark::DoNotOptimize(sess);
  }
}
BENCHMARK(BM_SessionLookup)->Arg(1000)->Arg(10000);

// A cookie that names no session: the hash and one missed lookup.
void BM_SessionMiss(benchmark::State& state) {
  Sessions& s = sessions(static_cast<int>(state.range(0)));
  std::string stranger = auth::NewToken()->Token;
  for (auto _ : state) {
    auto sess = s.st->Session(auth::HashToken(stranger));
    benchmark::DoNotOptimize(sess);
  }
}
BENCHMARK(BM_SessionMiss)->Arg(10000);

// What a sign-in writes besides the gateway calls: the user, then a new session (the
// store purges expired ones first, walking every session). Each is one write to the file.
void BM_SignInWrites(benchmark::State& state) {
  Sessions& s = sessions(static_cast<int>(state.range(0)));
  int64_t later = store::Now() + int64_t(720) * 3600 * 1000;
  store::User u = *s.st->User("u0");
  for (auto _ : state) {
    u.LastLogin = store::Now();
    (void)s.st->SaveUser(u);
    store::Session sess;
    sess.UserID = u.ID;
    sess.ExpiresAt = later;
    (void)s.st->PutSession(auth::NewToken()->Hash, sess);
  }
}
BENCHMARK(BM_SignInWrites)->Arg(1000)->Arg(10000)->UseRealTime();

// Attempts from addresses never seen before, once the limiter holds state.range(0) of
// them (all within the window, as in a flood of new addresses): attempts per second.
void BM_LimiterNewAddresses(benchmark::State& state) {
  auth::Limiter l(20, std::chrono::minutes(10));
  const int64_t held = state.range(0);
  auto addr = [](int64_t i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255); };
  for (int64_t i = 0; i < held; ++i) benchmark::DoNotOptimize(l.Allow(addr(i)));
  std::vector<std::string> fresh;
  for (int64_t i = 0; i < 5000; ++i) fresh.push_back(addr(held + i + (int64_t(1) << 24)));
  size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(l.Allow(fresh[next++ % fresh.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterNewAddresses)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
