// Calls per second through the gateway client against the fake gateway with pacing off,
// next to a plain libcurl loop on the same routes: what the client's own layers cost.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "orvane/orvane.h"
#include "testing/fake_gateway.h"

namespace {

// Carries the same model, message and token limit that BM_ClientChat passes to Chat, so the two
// chat figures compare like with like; change them together.
constexpr const char* kChatBody = R"({"model":"m","messages":[{"role":"user","content":"ping"}],"max_tokens":4})";

testkit::FakeGateway& Gateway() {
  // Built on the first call and shared by the benchmarks after that, so its start-up falls outside
  // the timed loops. Without a gateway there is nothing to measure, so a failed start ends the
  // process.
  static std::unique_ptr<testkit::FakeGateway> gw = [] {
    auto g = testkit::FakeGateway::Start();
    if (!g) {
      std::fprintf(stderr, "fake gateway: %s\n", g.error().Message().c_str());
      std::exit(1);
    }
    return std::move(*g);
  }();
  return *gw;
}

void BM_ClientGetJSON(benchmark::State& state) {
  orvane::Client c(Gateway().BaseURL(), "test-key");
  c.SetRPM(0);
  base::Token tok;
  for (auto _ : state) {
    auto r = c.GetJSON(tok, "/balance");
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientChat(benchmark::State& state) {
  orvane::Client c(Gateway().BaseURL(), "test-key");
  c.SetRPM(0);
  base::Token tok;
  for (auto _ : state) {
    auto r = c.Chat(tok, "m", {{"user", "ping"}}, 0, 4, false);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// libcurl may deliver one reply in several pieces, hence the append. Returning anything but the
// full byte count makes libcurl abort the transfer with a write error.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One easy handle reused across calls (keeps its connection), as a lean caller would.
void rawLoop(benchmark::State& state, const std::string& url, const char* body) {
  CURL* h = curl_easy_init();
  curl_slist* hdr = curl_slist_append(nullptr, "Authorization: Bearer test-key");
  if (body) hdr = curl_slist_append(hdr, "Content-Type: application/json");
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer to this list, so it is freed after the last call.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Setting a body also turns the request into a POST; a null body leaves it a GET. The bytes are
  // not copied, so body must outlive the loop.
  if (body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
  for (auto _ : state) {
    // collect only appends, so without this each reply would pile up on the last.
    reply.clear();
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error status still gives CURLE_OK here, so both are checked.
    if (rc != CURLE_OK || status != 200) state.SkipWithError("raw curl call failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(hdr);
  curl_easy_cleanup(h);
}

void BM_RawCurlGet(benchmark::State& state) { rawLoop(state, Gateway().BaseURL() + "/balance", nullptr); }
void BM_RawCurlChat(benchmark::State& state) {
  rawLoop(state, Gateway().BaseURL() + "/chat/completions", kChatBody);
}

// Rates are taken from wall time, since this thread's CPU time would leave out the wait for each
// reply.
BENCHMARK(BM_ClientGetJSON)->UseRealTime();
BENCHMARK(BM_RawCurlGet)->UseRealTime();
BENCHMARK(BM_ClientChat)->UseRealTime();
BENCHMARK(BM_RawCurlChat)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
