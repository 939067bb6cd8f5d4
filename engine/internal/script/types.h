#pragma once
// The writer contract the production engine calls: the eight operations, their read-only
// input, the accounting of each call and the records model replies arrive in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "script/flex.h"
#include "store/records.h"

namespace script {

// A storyboard that yields no shot, from either writer ("分镜为空").
extern const base::ErrorId ErrEmptyBoard;

// The project facts a writer sees.
struct Brief {
  std::string Title;
  std::string Idea;
  std::string Genre;
  std::string Style;
  std::string Aspect;
  std::string Language;
  int64_t Episodes = 0;  // 0 or less while the count is left to the writer
  bool AutoEps = false;
  int64_t EpSeconds = 0;
  std::vector<store::Hit> Hits;
};

// The read-only input of one writer call, built fresh for each call.
struct Ctx {
  script::Brief Brief;
  std::optional<store::Blueprint> Blueprint;  // absent before the blueprint stage
  std::optional<store::Bible> Bible;          // absent before the bible stage
  std::vector<store::Character> Characters;
  std::vector<store::Scene> Scenes;
  std::vector<store::Episode> Episodes;
};

// The accounting of one writer call, summed over every attempt and model.
struct Usage {
  std::string Model;  // the model that answered last ("mock" for the mock writer)
  int64_t In = 0;
  int64_t Out = 0;
  double CostCNY = 0;
  std::string From;  // the model asked first, set only when another one answered
  std::string Note;  // why the first model was replaced

  // Adds tokens and cost and takes o's model when it has one; From and Note stay.
  void Add(const Usage& o);
  bool operator==(const Usage&) const = default;
};

inline constexpr auto JsonFields(const Usage*) {
  using namespace base::json;
  return std::tuple{Field("model", &Usage::Model), Field("in", &Usage::In),    Field("out", &Usage::Out),
                    Field("cost_cny", &Usage::CostCNY), Omit("from", &Usage::From), Omit("note", &Usage::Note)};
}

struct CharacterPlan {
  std::string Key;  // c1, c2, ...
  std::string Name;
  std::string Role;
  std::string Gender;
  FlexString Age;
  std::string Personality;
  std::string Motivation;
  std::string Secret;
  std::string Appearance;  // the visual character card
  std::string Voice;
  std::string Language;  // empty when the character speaks the series language
  bool operator==(const CharacterPlan&) const = default;
};

inline constexpr auto JsonFields(const CharacterPlan*) {
  using namespace base::json;
  using C = CharacterPlan;
  return std::tuple{Field("key", &C::Key),
                    Field("name", &C::Name),
                    Field("role", &C::Role),
                    Field("gender", &C::Gender),
                    Field("age", &C::Age),
                    Field("personality", &C::Personality),
                    Field("motivation", &C::Motivation),
                    Field("secret", &C::Secret),
                    Field("appearance", &C::Appearance),
                    Field("voice", &C::Voice),
                    Field("language", &C::Language)};
}

struct ScenePlan {
  std::string Key;  // s1, s2, ...
  std::string Name;
  std::string Description;  // the space and its furnishings, no people
  std::string Mood;
  std::string TimeOfDay;
  std::string Palette;
  bool operator==(const ScenePlan&) const = default;
};

inline constexpr auto JsonFields(const ScenePlan*) {
  using namespace base::json;
  using S = ScenePlan;
  return std::tuple{Field("key", &S::Key),   Field("name", &S::Name),
                    Field("description", &S::Description), Field("mood", &S::Mood),
                    Field("time_of_day", &S::TimeOfDay),   Field("palette", &S::Palette)};
}

struct BibleOutput {
  std::string Title;
  std::string Logline;
  std::string Genre;
  std::string Tone;
  std::string World;
  std::string VisualStyle;
  std::string SeasonArc;
  FlexInt Episodes;  // suggested count, asked for only when the writer chooses it
  FlexStrings Themes;
  std::vector<CharacterPlan> Characters;
  std::vector<ScenePlan> Scenes;
  bool operator==(const BibleOutput&) const = default;
};

inline constexpr auto JsonFields(const BibleOutput*) {
  using namespace base::json;
  using B = BibleOutput;
  return std::tuple{Field("title", &B::Title),
                    Field("logline", &B::Logline),
                    Field("genre", &B::Genre),
                    Field("tone", &B::Tone),
                    Field("world", &B::World),
                    Field("visual_style", &B::VisualStyle),
                    Field("season_arc", &B::SeasonArc),
                    Field("episodes", &B::Episodes),
                    Field("themes", &B::Themes),
                    Field("characters", &B::Characters),
                    Field("scenes", &B::Scenes)};
}

struct EpisodePlan {
  FlexInt Num;
  std::string Title;
  std::string Synopsis;
  std::string HookOpen;  // the opening three-second hook
  std::string TurningPoint;
  std::string Cliffhanger;
  FlexInt Emotion;       // -5..5
  FlexInt Satisfaction;  // 0..10
  FlexBool Paywall;      // ends on a paywall cliffhanger
  bool operator==(const EpisodePlan&) const = default;
};

inline constexpr auto JsonFields(const EpisodePlan*) {
  using namespace base::json;
  using E = EpisodePlan;
  return std::tuple{Field("num", &E::Num),
                    Field("title", &E::Title),
                    Field("synopsis", &E::Synopsis),
                    Field("hook_open", &E::HookOpen),
                    Field("turning_point", &E::TurningPoint),
                    Field("cliffhanger", &E::Cliffhanger),
                    Field("emotion", &E::Emotion),
                    Field("satisfaction", &E::Satisfaction),
                    Field("paywall", &E::Paywall)};
}

// One planned shot; the engine copies every field into a new store Shot (FromPlan).
struct ShotPlan {
  std::string SceneKey;
  std::string Kind;  // "dialogue", "multi", "action", "establishing" or "emotion"
  FlexStrings Characters;  // keys of the characters in frame
  std::string Camera;      // shot size and one main camera move
  std::string Composition;
  std::string Action;
  std::string Dialogue;  // the spoken line, or empty
  std::string Speaker;   // key of the speaker, or empty
  std::string Emotion;
  FlexInt Duration;        // whole seconds
  std::string Transition;  // "cut" or "fade" into this shot
  std::string Continuity;
  std::string Goal;
  std::string Blocking;
  std::string OpenState;
  std::string Beats;
  std::string CloseState;
  std::string CameraEnd;
  std::string Audio;
  std::string Hold;
  std::string Avoid;  // the likeliest mistakes, separated by "、"
  std::string LineartPrompt;
  std::string ColorPrompt;
  std::string VideoPrompt;
  bool operator==(const ShotPlan&) const = default;
};

inline constexpr auto JsonFields(const ShotPlan*) {
  using namespace base::json;
  using S = ShotPlan;
  return std::tuple{Field("scene_key", &S::SceneKey),
                    Field("kind", &S::Kind),
                    Field("characters", &S::Characters),
                    Field("camera", &S::Camera),
                    Field("composition", &S::Composition),
                    Field("action", &S::Action),
                    Field("dialogue", &S::Dialogue),
                    Field("speaker", &S::Speaker),
                    Field("emotion", &S::Emotion),
                    Field("duration", &S::Duration),
                    Field("transition", &S::Transition),
                    Field("continuity", &S::Continuity),
                    Field("goal", &S::Goal),
                    Field("blocking", &S::Blocking),
                    Field("open_state", &S::OpenState),
                    Field("beats", &S::Beats),
                    Field("close_state", &S::CloseState),
                    Field("camera_end", &S::CameraEnd),
                    Field("audio", &S::Audio),
                    Field("hold", &S::Hold),
                    Field("avoid", &S::Avoid),
                    Field("lineart_prompt", &S::LineartPrompt),
                    Field("color_prompt", &S::ColorPrompt),
                    Field("video_prompt", &S::VideoPrompt)};
}

// The index of key in a field table; the table's size when it has none.
template <class Table>
constexpr size_t FieldIndex(const Table& table, std::string_view key) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    size_t at = sizeof...(I);
    ((at == sizeof...(I) && std::get<I>(table).key == key ? (at = I, 0) : 0), ...);
    return at;
  }(std::make_index_sequence<std::tuple_size_v<Table>>{});
}

// A new record from a writer's plan: every field of the plan goes into the record's field of
// the same key, so a field added to a plan and its record (each with its table entry) needs
// no copying line. A plan key the record lacks does not compile. Ids, status and the rest of
// the record's own fields stay for the caller.
template <class Record, class Plan>
Record FromPlan(const Plan& plan) {
  static constexpr auto from = JsonFields(static_cast<const Plan*>(nullptr));
  static constexpr auto to = JsonFields(static_cast<const Record*>(nullptr));
  Record r;
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto copy = [&]<size_t F>(std::integral_constant<size_t, F>) {
      constexpr size_t T = FieldIndex(to, std::get<F>(from).key);
      static_assert(T < std::tuple_size_v<decltype(to)>, "a plan field needs a record field of the same key");
      auto& dst = r.*(std::get<T>(to).ptr);
      dst = static_cast<std::remove_reference_t<decltype(dst)>>(plan.*(std::get<F>(from).ptr));
    };
    (copy(std::integral_constant<size_t, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(from)>>{});
  return r;
}

// ----- reply shapes of the other operations -----

struct BlueprintReply {
  std::string Positioning;
  std::string Audience;
  std::string CoreHook;
  std::string Formula;
  FlexStrings Borrowed;
  FlexStrings Original;
  FlexStrings SellingPoints;
  FlexStrings Avoid;
  FlexInt Originality;
};

inline constexpr auto JsonFields(const BlueprintReply*) {
  using namespace base::json;
  using B = BlueprintReply;
  return std::tuple{Field("positioning", &B::Positioning),     Field("audience", &B::Audience),
                    Field("core_hook", &B::CoreHook),          Field("formula", &B::Formula),
                    Field("borrowed", &B::Borrowed),           Field("original", &B::Original),
                    Field("selling_points", &B::SellingPoints), Field("avoid", &B::Avoid),
                    Field("originality", &B::Originality)};
}

struct OutlineReply {
  std::vector<EpisodePlan> Episodes;
};

inline constexpr auto JsonFields(const OutlineReply*) {
  using namespace base::json;
  return std::tuple{Field("episodes", &OutlineReply::Episodes)};
}

struct DoctorDimReply {
  std::string Key;
  FlexInt Score;
  std::string Comment;
};

inline constexpr auto JsonFields(const DoctorDimReply*) {
  using namespace base::json;
  return std::tuple{Field("key", &DoctorDimReply::Key), Field("score", &DoctorDimReply::Score),
                    Field("comment", &DoctorDimReply::Comment)};
}

struct DoctorReply {
  FlexInt Overall;
  std::string Verdict;
  std::vector<DoctorDimReply> Dimensions;
  std::vector<store::DoctorIssue> Issues;
};

inline constexpr auto JsonFields(const DoctorReply*) {
  using namespace base::json;
  return std::tuple{Field("overall", &DoctorReply::Overall), Field("verdict", &DoctorReply::Verdict),
                    Field("dimensions", &DoctorReply::Dimensions), Field("issues", &DoctorReply::Issues)};
}

struct StoryboardReply {
  std::vector<ShotPlan> Shots;
};

inline constexpr auto JsonFields(const StoryboardReply*) {
  using namespace base::json;
  return std::tuple{Field("shots", &StoryboardReply::Shots)};
}

struct HitReply {
  std::string Title;
  std::string Platform;
  std::string Genre;
  FlexStrings Tags;
  std::string Logline;
  std::string Hook;
  std::string CoreConflict;
  FlexStrings Beats;
  FlexStrings Reversals;
  std::string Paywall;
  FlexStrings Satisfaction;
  std::string Why;
  std::string Audience;
  FlexStrings Tips;
  FlexInt Heat;
};

inline constexpr auto JsonFields(const HitReply*) {
  using namespace base::json;
  using H = HitReply;
  return std::tuple{Field("title", &H::Title),       Field("platform", &H::Platform),
                    Field("genre", &H::Genre),       Field("tags", &H::Tags),
                    Field("logline", &H::Logline),   Field("hook", &H::Hook),
                    Field("core_conflict", &H::CoreConflict), Field("beats", &H::Beats),
                    Field("reversals", &H::Reversals), Field("paywall", &H::Paywall),
                    Field("satisfaction", &H::Satisfaction), Field("why", &H::Why),
                    Field("audience", &H::Audience), Field("tips", &H::Tips),
                    Field("heat", &H::Heat)};
}

// ----- the writer -----

// What every writer operation hands back: its result, the Usage (also on failure, so
// tokens spent on a failed call are booked) and the error.
template <class T>
struct [[nodiscard]] Reply {
  T value{};
  Usage usage;
  base::Error err;
};

// The writer contract. Operations are safe to call from many tasks at once; each takes
// the run's token first and never changes its inputs.
class Writer {
 public:
  virtual ~Writer() = default;

  virtual Reply<store::Hit> AnalyzeHit(const base::Token& tok, const std::string& text) const = 0;
  virtual Reply<BibleOutput> Bible(const base::Token& tok, const Ctx& ctx) const = 0;
  virtual Reply<store::Blueprint> Blueprint(const base::Token& tok, const Ctx& ctx) const = 0;
  virtual Reply<store::DoctorReport> Doctor(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                            const store::Script& script) const = 0;
  virtual Reply<store::Script> Episode(const base::Token& tok, const Ctx& ctx, const store::Episode& ep) const = 0;
  virtual Reply<std::vector<EpisodePlan>> Outline(const base::Token& tok, const Ctx& ctx) const = 0;
  virtual Reply<store::Script> Revise(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                      const store::Script& script, const store::DoctorReport& report) const = 0;
  virtual Reply<std::vector<ShotPlan>> Storyboard(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                                  const store::Script& script) const = 0;
};

// The project's store Bible from a bible reply (title, logline, genre, tone, world,
// visual style, season arc and themes).
store::Bible ToBible(const BibleOutput& out);

// The episode count of a writer-chosen season: 12 for no suggestion, else 6..24.
int64_t AutoEpisodeCount(int64_t suggested);

// The plain-text script the prompts quote; empty for an absent script.
std::string ScriptText(const std::optional<store::Script>& script, std::span<const store::Character> characters);
std::string ScriptText(const store::Script& script, std::span<const store::Character> characters);

}  // namespace script
