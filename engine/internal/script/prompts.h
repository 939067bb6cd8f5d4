#pragma once
// The writer's prompts: the fixed system message, one builder per operation and the
// digests they are assembled from. Pure functions of the writer input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "script/types.h"
#include "store/records.h"

namespace script {

// The system message sent with every writer call.
std::string_view systemPrompt();

std::string blueprintPrompt(const Ctx& ctx);
std::string biblePrompt(const Ctx& ctx);
std::string outlinePrompt(const Ctx& ctx);
std::string episodePrompt(const Ctx& ctx, const store::Episode& ep);
std::string doctorPrompt(const Ctx& ctx, const store::Script& script, const store::Episode& ep);
std::string revisePrompt(const Ctx& ctx, const store::Script& script, const store::DoctorReport& report,
                         const store::Episode& ep);
std::string storyboardPrompt(const Ctx& ctx, const store::Script& script, const store::Episode& ep);
std::string radarPrompt(std::string_view text);

// ----- digests -----
std::string briefDigest(const Brief& b);
std::string episodesText(const Brief& b);
std::string hitsDigest(std::span<const store::Hit> hits);
std::string blueprintDigest(const std::optional<store::Blueprint>& bp);
std::string bibleDigest(const std::optional<store::Bible>& bible);
std::string charactersDigest(std::span<const store::Character> characters, bool looks);
std::string scenesDigest(std::span<const store::Scene> scenes);
std::string episodeLine(const store::Episode& ep);
// The outline lines of episodes n-1, n and n+1, in list order.
std::string neighbours(std::span<const store::Episode> episodes, int64_t n);
// The finished scripts before episode n (the last 8) and the last scene of episode n-1.
std::string storySoFar(const Ctx& ctx, int64_t n);
std::string memorySection(const Ctx& ctx, int64_t n);
std::string langRule(const Brief& b);
// The sanitised bible visual style, else the look's style name.
std::string visualNotes(const Ctx& ctx);
// The two paywall episodes of an n-episode season.
std::pair<int64_t, int64_t> paywallSlots(int64_t n);

}  // namespace script
