/*
 * Holds the model table as literal rows and answers lookups on it. buildModels runs behind
 * models(), which keeps the result; byID maps each identifier to its row's position, and Get uses
 * that index to return a copy, so callers cannot alter the shared table. All copies the whole
 * table in row order. VideoRes turns a tier word into one of a model's resolutions, by position.
 * The tier and shot-kind lists are separate constant statics handed out by reference.
 */
#include <cstddef>
#include <functional>
#include <map>

#include "catalog/catalog.h"

namespace catalog {
namespace {

// Row order is the order All returns. The designated initialisers must follow the member order of
// Model, or the code does not compile, and a member left out keeps its default: r2v and edit rows
// state MaxRefs, while i2v and t2i rows leave it at 0. A new identifier must differ from the
// existing ones, because byID keeps one position per identifier.
std::vector<Model> buildModels() {
  // Ordered draft, standard, premium, because VideoRes picks by position; reordering or shortening
  // the list changes what a tier renders. The seedance and wan rows share it.
  const std::vector<std::string> seedanceRes{"480p", "720p", "1080p"};
  const std::map<std::string, double> seedance25{{"480p", 0.2205}, {"720p", 0.473}, {"1080p", 1.164}};
  // Keys are lower case even where a row's Res is not, as with "768p" and "768P". The "4k" price
  // belongs to no tier here: the omni rows list only 360p, 720p and 1080p in Res.
  const std::map<std::string, double> omni{{"360p", 0.03}, {"720p", 0.1}, {"1080p", 0.15}, {"4k", 0.3}};
  const std::map<std::string, double> wan{{"480p", 0.05}, {"720p", 0.1}, {"1080p", 0.2}};
  // A video row is priced either by tokens (the two seedance-2.0 rows, in CNY) or by seconds (the
  // others, in USD). Image rows carry PriceUSD, and language rows a prompt and a completion price.
  // Only h3-turbo-i2v has a promotion; its PromoPerSec repeats the resolutions of PerSec at half
  // the price, 0.02 against 0.04 for 768p.
  return {
      // ----- video -----
      {.ID = "seedance-2.0", .Name = "Seedance 2.0", .Vendor = "ByteDance", .Family = "seedance", .Kind = "video",
       .Mode = "r2v", .Provider = "volcengine", .Endpoint = "doubao-seedance-2-0-260128", .TokCNYPerM = 46,
       .Res = seedanceRes, .MaxRefs = 9, .MinDur = 5, .MaxDur = 10, .Audio = true,
       .Strengths = {"中文原生配音+口型", "[图N] 多图角色绑定", "对白戏首选"}, .Color = "#ff4d8d", .Preferred = true},
      {.ID = "seedance-2.0-fast", .Name = "Seedance 2.0 Fast", .Vendor = "ByteDance", .Family = "seedance",
       .Kind = "video", .Mode = "r2v", .Provider = "volcengine", .Endpoint = "doubao-seedance-2-0-fast-260128",
       .TokCNYPerM = 37, .Res = seedanceRes, .MaxRefs = 9, .MinDur = 5, .MaxDur = 10, .Audio = true,
       .Strengths = {"更快更省", "中文配音"}, .Color = "#ff7aa8", .Preferred = false},
      {.ID = "seedance-2.5-r2v", .Name = "Seedance 2.5 参考生视频", .Vendor = "ByteDance", .Family = "seedance",
       .Kind = "video", .Mode = "r2v", .Provider = "fal", .Endpoint = "bytedance/seedance-2.5/reference-to-video",
       .PerSec = seedance25, .Res = seedanceRes, .MaxRefs = 30, .MinDur = 4, .MaxDur = 30, .Audio = true,
       .Strengths = {"30 张参考图", "多角色同框一致性", "原生音频/口型"}, .Color = "#ff2e63", .Preferred = true},
      {.ID = "seedance-2.5-i2v", .Name = "Seedance 2.5 图生视频", .Vendor = "ByteDance", .Family = "seedance",
       .Kind = "video", .Mode = "i2v", .Provider = "fal", .Endpoint = "bytedance/seedance-2.5/image-to-video",
       .PerSec = seedance25, .Res = seedanceRes, .MinDur = 4, .MaxDur = 30, .Audio = true,
       .Strengths = {"首尾帧控制", "原生音频", "4–30 秒"}, .Color = "#ff5c7a", .Preferred = true},
      {.ID = "h3-i2v", .Name = "MiniMax H3", .Vendor = "MiniMax", .Family = "h3", .Kind = "video", .Mode = "i2v",
       .Provider = "fal", .Endpoint = "minimax/h3/image-to-video",
       .PerSec = {{"480p", 0.05}, {"768p", 0.06}, {"2k", 0.13}, {"4k", 0.16}}, .Res = {"480P", "768P", "2K"},
       .MinDur = 5, .MaxDur = 15, .Audio = true, .Strengths = {"动作/物理大片感", "2K/4K 超分", "性价比高"},
       .Color = "#38e1ff", .Preferred = true},
      {.ID = "h3-max-r2v", .Name = "MiniMax H3 Max 参考", .Vendor = "MiniMax", .Family = "h3", .Kind = "video",
       .Mode = "r2v", .Provider = "fal", .Endpoint = "minimax/h3-max/reference-to-video",
       .PerSec = {{"480p", 0.05}, {"768p", 0.08}, {"1080p", 0.16}}, .Res = {"480P", "768P", "1080P"}, .MaxRefs = 9,
       .MinDur = 5, .MaxDur = 15, .Audio = true, .Strengths = {"9 图主体参考", "角色一致", "运镜稳定"},
       .Color = "#22c6ff", .Preferred = true},
      {.ID = "h3-turbo-i2v", .Name = "MiniMax H3 Max Turbo", .Vendor = "MiniMax", .Family = "h3", .Kind = "video",
       .Mode = "i2v", .Provider = "fal", .Endpoint = "minimax/h3-max-turbo/image-to-video",
       .PerSec = {{"480p", 0.025}, {"768p", 0.04}, {"1080p", 0.08}},
       .PromoPerSec = {{"480p", 0.0125}, {"768p", 0.02}, {"1080p", 0.04}}, .PromoUntil = "2026-10-01T07:00:00Z",
       .Res = {"480P", "768P", "1080P"}, .MinDur = 5, .MaxDur = 15, .Audio = true,
       .Strengths = {"草稿预演", "极低成本"}, .Color = "#7fe9ff", .Preferred = false},
      {.ID = "omni-i2v", .Name = "Gemini Omni Flash", .Vendor = "Google", .Family = "omni", .Kind = "video",
       .Mode = "i2v", .Provider = "fal", .Endpoint = "google/gemini-omni-flash/v1.1/image-to-video", .PerSec = omni,
       .Res = {"360p", "720p", "1080p"}, .MinDur = 3, .MaxDur = 10, .Audio = true,
       .Strengths = {"情绪表演细腻", "原生音频", "首尾帧插值"}, .Color = "#b6ff3b", .Preferred = true},
      {.ID = "omni-r2v", .Name = "Gemini Omni 参考", .Vendor = "Google", .Family = "omni", .Kind = "video",
       .Mode = "r2v", .Provider = "fal", .Endpoint = "google/gemini-omni-flash/v1.1/reference-to-video",
       .PerSec = omni, .Res = {"360p", "720p", "1080p"}, .MaxRefs = 10, .MinDur = 3, .MaxDur = 10, .Audio = true,
       .Strengths = {"10 图参考", "原生音频"}, .Color = "#9be62b", .Preferred = true},
      {.ID = "wan3-i2v", .Name = "Wan 3.0", .Vendor = "Alibaba", .Family = "wan", .Kind = "video", .Mode = "i2v",
       .Provider = "fal", .Endpoint = "alibaba/wan-3.0/image-to-video", .PerSec = wan, .Res = seedanceRes,
       .MinDur = 2, .MaxDur = 30, .Audio = true, .Strengths = {"空镜氛围", "智能扩写", "2–30 秒"},
       .Color = "#ffb020", .Preferred = true},
      {.ID = "wan3-r2v", .Name = "Wan 3.0 参考", .Vendor = "Alibaba", .Family = "wan", .Kind = "video",
       .Mode = "r2v", .Provider = "fal", .Endpoint = "alibaba/wan-3.0/reference-to-video", .PerSec = wan,
       .Res = seedanceRes, .MaxRefs = 10, .MinDur = 2, .MaxDur = 30, .Audio = true,
       .Strengths = {"10 图参考", "多主体"}, .Color = "#ffc857", .Preferred = true},
      // ----- image -----
      {.ID = "nb2", .Name = "Nano Banana 2", .Vendor = "Google", .Family = "nano-banana", .Kind = "image",
       .Mode = "t2i", .Provider = "fal", .Endpoint = "fal-ai/nano-banana-2", .PriceUSD = 0.04,
       .Strengths = {"快", "线稿/场景", "极端画幅"}, .Color = "#facc15", .Preferred = true},
      {.ID = "nb2-edit", .Name = "Nano Banana 2 编辑", .Vendor = "Google", .Family = "nano-banana", .Kind = "image",
       .Mode = "edit", .Provider = "fal", .Endpoint = "fal-ai/nano-banana-2/edit", .PriceUSD = 0.04, .MaxRefs = 10,
       .Strengths = {"多图融合", "线稿上色", "角色保持"}, .Color = "#fde047", .Preferred = true},
      {.ID = "gpt-image-2.5", .Name = "GPT Image 2.5", .Vendor = "OpenAI", .Family = "gpt-image", .Kind = "image",
       .Mode = "t2i", .Provider = "fal", .Endpoint = "openai/gpt-image-2.5/sunburst/text-to-image",
       .PriceUSD = 0.12, .Strengths = {"角色设定图", "构图理解强", "细节精致"}, .Color = "#a78bfa",
       .Preferred = true},
      {.ID = "gpt-image-2.5-edit", .Name = "GPT Image 2.5 编辑", .Vendor = "OpenAI", .Family = "gpt-image",
       .Kind = "image", .Mode = "edit", .Provider = "fal", .Endpoint = "openai/gpt-image-2.5/sunburst/edit",
       .PriceUSD = 0.12, .MaxRefs = 16, .Strengths = {"16 图参考", "精品关键帧"}, .Color = "#c4b5fd",
       .Preferred = true},
      // ----- language -----
      {.ID = "deepseek/deepseek-v4-pro", .Name = "DeepSeek V4 Pro", .Vendor = "DeepSeek", .Family = "llm",
       .Kind = "llm", .Mode = "chat", .Provider = "chat", .Endpoint = "deepseek/deepseek-v4-pro", .InCNYPerM = 9.5,
       .OutCNYPerM = 28.5, .Strengths = {"主笔", "中文网文语感", "1M 上下文"}, .Color = "#60a5fa", .Preferred = true},
      {.ID = "deepseek/deepseek-v4-flash", .Name = "DeepSeek V4 Flash", .Vendor = "DeepSeek", .Family = "llm",
       .Kind = "llm", .Mode = "chat", .Provider = "chat", .Endpoint = "deepseek/deepseek-v4-flash", .InCNYPerM = 3.2,
       .OutCNYPerM = 9.5, .Strengths = {"分镜/拆解", "快"}, .Color = "#93c5fd", .Preferred = true},
      {.ID = "qwen/qwen3-max", .Name = "Qwen3 Max", .Vendor = "Alibaba", .Family = "llm", .Kind = "llm",
       .Mode = "chat", .Provider = "chat", .Endpoint = "qwen/qwen3-max", .InCNYPerM = 2.5, .OutCNYPerM = 10,
       .Strengths = {"剧本医生", "异源评审"}, .Color = "#f97316", .Preferred = true},
      {.ID = "volcengine/doubao-seed-2-0-pro", .Name = "豆包 Seed 2.0 Pro", .Vendor = "ByteDance", .Family = "llm",
       .Kind = "llm", .Mode = "chat", .Provider = "chat", .Endpoint = "volcengine/doubao-seed-2-0-pro",
       .InCNYPerM = 4, .OutCNYPerM = 16, .Strengths = {"短剧语料", "对白"}, .Color = "#fb7185", .Preferred = false},
      {.ID = "openrouter/anthropic/claude-sonnet-5", .Name = "Claude Sonnet 5", .Vendor = "Anthropic",
       .Family = "llm", .Kind = "llm", .Mode = "chat", .Provider = "chat",
       .Endpoint = "openrouter/anthropic/claude-sonnet-5", .InCNYPerM = 14.4, .OutCNYPerM = 72,
       .Strengths = {"结构审稿", "长程一致"}, .Color = "#f5d0a9", .Preferred = false},
  };
}

// Built on first use; function-local statics are initialised once, safely across threads.
const std::vector<Model>& models() {
  // If buildModels throws, the static stays uninitialised and the next call tries again. Once
  // built, the table never changes, so the positions kept by byID stay right.
  static const std::vector<Model> table = buildModels();
  return table;
}

// std::less<> lets find accept a string_view directly, so Get needs no temporary std::string. The
// index stores positions, not copies of the models.
const std::map<std::string, size_t, std::less<>>& byID() {
  static const std::map<std::string, size_t, std::less<>> index = [] {
    std::map<std::string, size_t, std::less<>> m;
    const auto& t = models();
    // emplace does nothing for a key already present: with a duplicate identifier Get would find
    // the first row only, although All lists both.
    for (size_t i = 0; i < t.size(); ++i) m.emplace(t[i].ID, i);
    return m;
  }();
  return index;
}

}  // namespace

// Tier words are matched exactly, so "Premium" or an empty word keeps index 1. For h3-i2v,
// "draft", "standard" and "premium" give "480P", "768P" and "2K", in the spelling of the table.
std::string Model::VideoRes(std::string_view tier) const {
  size_t i = 1;
  if (tier == "draft") {
    i = 0;
  } else if (tier == "premium") {
    i = 2;
  }
  // Only a list of exactly three lines up with the tiers and keeps Res[i] in range. Image and
  // language rows have no Res, so they fall back to TierRes, where "premium" gives "1080p".
  if (Res.size() == 3) return Res[i];
  return std::string(TierRes[i]);
}

std::vector<Model> All() { return models(); }

std::optional<Model> Get(std::string_view id) {
  const auto& idx = byID();
  // The match is exact, with no case folding, trimming or added vendor prefix, so
  // "deepseek-v4-pro" finds nothing.
  auto it = idx.find(id);
  if (it == idx.end()) return std::nullopt;
  return models()[it->second];
}

// The keys must stay the words VideoRes compares with. A renamed "premium" would fall to index 1
// there and render h3-i2v at "768P" instead of "2K".
const std::vector<QualityTier>& QualityTiers() {
  static const std::vector<QualityTier> tiers{
      {"draft", "草稿", 0.5, "480p 预演，最省"},
      {"standard", "标准", 1, "720p，默认出片档"},
      {"premium", "精品", 2, "1080p/2K，投流精品"},
  };
  return tiers;
}

// Values are positional: key, label, hint. models_test.cpp compares the encoded list as a whole,
// so reordering or rewording an entry must be matched there.
const std::vector<ShotKind>& ShotKinds() {
  static const std::vector<ShotKind> kinds{
      {"dialogue", "对白", "单人/双人对话，需要口型与中文配音"},
      {"multi", "多人同框", "≥2 个角色同画面，需要多参考一致性"},
      {"action", "动作", "打斗、奔跑、大运镜"},
      {"establishing", "空镜", "环境/氛围/转场，无主要角色"},
      {"emotion", "情绪特写", "表情、眼神、哭笑的细腻表演"},
  };
  return kinds;
}

}  // namespace catalog
