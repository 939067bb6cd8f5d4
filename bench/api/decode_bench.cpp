// Request-body decoding in process: what a handler pays to read its body before it acts.
// A shot edit of a few fields, the same edit with every text field filled with long Chinese
// text, and a reference hit as the import sends it.

#include <string>

#include <benchmark/benchmark.h>

#include "api/reply.h"
#include "pipeline/edit.h"
#include "store/records.h"

namespace {

std::string cjk(size_t runes) {
  static const std::string kText = "她推开门，雨声一下子涌进来，走廊尽头的灯忽明忽暗。";
  std::string out;
  while (out.size() < runes * 3) out += kText;
  return out;
}

const std::string kSmallEdit =
    R"({"camera":"中景，缓推","action":"林夏转身看向门口","dialogue":"你终于来了。","duration":4,"trim_in":0.5})";

std::string longEdit() {
  std::string t = cjk(400);
  std::string body = "{";
  for (const char* k : {"camera", "composition", "action", "dialogue", "goal", "blocking", "open_state", "beats",
                        "close_state", "camera_end", "audio", "lineart_prompt", "color_prompt", "video_prompt"}) {
    body.append("\"").append(k).append("\":\"").append(t).append("\\n\\\"").append(t).append("\",");
  }
  body += R"("characters":["林夏","顾言","老板娘"],"duration":6,"disabled":false})";
  return body;
}

std::string hit() {
  std::string t = cjk(80);
  return R"({"kind":"formula","title":"重生之她在豪门当保姆","platform":"红果","genre":"都市","tags":["甜宠","逆袭","豪门"],)"
         R"("logline":")" + t + R"(","hook":")" + t + R"(","core_conflict":")" + t + R"(",)"
         R"("beats":[")" + t + R"(",")" + t + R"(",")" + t + R"("],"reversals":[")" + t + R"("],"paywall":"第十集",)"
         R"("satisfaction":["打脸","揭秘"],"why":")" + t + R"(","audience":"女性 25-40","tips":["节奏快"],"heat":98})";
}

template <class T>
void run(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    T v{};
    base::Error err = api::decode(body, v);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_DecodeShotEdit(benchmark::State& state) { run<pipeline::ShotPatch>(state, kSmallEdit); }
BENCHMARK(BM_DecodeShotEdit);

void BM_DecodeLongShotEdit(benchmark::State& state) { run<pipeline::ShotPatch>(state, longEdit()); }
BENCHMARK(BM_DecodeLongShotEdit);

void BM_DecodeHit(benchmark::State& state) { run<store::Hit>(state, hit()); }
BENCHMARK(BM_DecodeHit);

}  // namespace

BENCHMARK_MAIN();
