#pragma once
// Repairs of writer output: model replies that decode are still not trusted. These bound
// counts and lengths, fill blanks, make keys unique, map free words onto the system's
// vocabularies and tie character and scene references to the project's records. They
// never fail and never touch the store.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/style.h"
#include "script/types.h"
#include "store/records.h"

namespace script {

struct DoctorDimension {
  std::string_view Key;
  std::string_view Label;
};

// The doctor's ten dimensions, in report order.
inline constexpr std::array<DoctorDimension, 10> doctorDimensions{{
    {"hook", "开场钩子"},
    {"conflict", "冲突密度"},
    {"pacing", "节奏"},
    {"reversal", "反转力度"},
    {"dialogue", "台词张力"},
    {"emotion", "情绪曲线"},
    {"visual", "视觉可拍性"},
    {"character", "人物一致"},
    {"cliffhanger", "结尾钩子"},
    {"originality", "原创度"},
}};

// Title without 《》, at most 6 characters and 8 scenes, names filled, keys unique.
void FixBible(BibleOutput& out);
// Exactly n plans numbered 1..n (none for n <= 0), titles and ranges repaired, and the two
// paywall episodes marked when the reply marks none and the season has 6 or more.
std::vector<EpisodePlan> FixOutline(std::span<const EpisodePlan> plans, int64_t n);
// Scene keys tied to project scenes, beat types normalised, blank beats and empty scenes dropped.
void FixScript(store::Script& script, std::span<const store::Character> characters,
               std::span<const store::Scene> scenes);
// At most 16 shots with resolved cast, kinds, durations, transitions, capped texts and
// filled prompts.
std::vector<ShotPlan> FixShots(std::span<const ShotPlan> shots, std::span<const store::Character> characters,
                               std::span<const store::Scene> scenes, const Look& look, std::string_view visualNotes);
// Exactly the ten dimensions with labels and scores in 0..100; overall from their mean
// when the reply's lies outside 1..100.
void NormalizeReport(store::DoctorReport& report);

// The key of the character the text names (by key, else by a name it contains); empty
// when it names none.
std::string resolveChar(std::span<const store::Character> characters, std::string_view text);
// The key of the scene meant by key (exactly, else by name in the key or in the hint);
// the first scene's key as a last resort, or key itself for a project without scenes.
std::string resolveScene(std::span<const store::Scene> scenes, std::string_view key, std::string_view hint);
// "cut" or "fade" for a shot's transition text.
std::string normTransition(std::string_view text, bool first, bool sceneChanged);

}  // namespace script
