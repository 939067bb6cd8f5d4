/*
 * Defines the plain value structs that hold a project down to its single shots, along with logs,
 * charges, users and sessions, and ties the JSON-bound ones to compile-time key lists. Each of
 * those comes as a trio: the struct, a JsonFields overload chosen by pointer type, and a
 * static_assert that compares their sizes. Data nests by value: a Script owns its scenes and their
 * beats, an Episode may own a Script, and a Snapshot gathers a project with its lists. Separate
 * records refer to each other by id strings, which nothing here checks. The structs compute
 * nothing, so callers set times, totals and statuses.
 */
#pragma once
// The records the whole system shares. Their JSON (the field table after each struct) is
// at once the stored form, the API form, the data of live events and what the front-end
// reads, so keys, order and omissions are fixed: change them only by adding fields.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/pfr/core.hpp>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace store {

using base::List;

namespace fields {
using base::json::Field;
using base::json::Never;
using base::json::Omit;
}  // namespace fields

// The build holds each field table to its struct: one entry per member, counted by
// Boost.PFR, so a member added without its entry does not compile.
template <class T>
constexpr bool kTableCoversMembers =
    boost::pfr::tuple_size_v<T> == std::tuple_size_v<decltype(JsonFields(static_cast<const T*>(nullptr)))>;

// The current Unix time in milliseconds; every component stamps times with it.
int64_t Now();

// Keep this an aggregate, as Boost.PFR needs one to count members: no constructors, base classes
// or private data. Default member values and the defaulted comparison are allowed. Positional
// initialisers follow declaration order, so Media{"a.png", "", "m"} sets Path, URL and Model and
// leaves both numbers at 0; a string inserted in the middle would shift such values without a
// compile error.
struct Media {
  // Compared as text, so "a/b.png" and "a//b.png" count as different media even if both open the
  // same file. Keep one spelling per file.
  std::string Path;  // relative to the data directory, "/" separators
  std::string URL;
  std::string Model;
  // The initialiser matters: without it, a Media declared with no braces would hold an
  // indeterminate number, and comparing or writing it would be undefined. The numeric and bool
  // members of the other records carry one for the same reason.
  double Cost = 0;
  int64_t At = 0;
  bool operator==(const Media&) const = default;
};
// The pointer parameter is only a tag that selects the overload. It has no name and is never
// dereferenced, which is why the coverage check can pass a null one. The table holds keys and
// member pointers, no record data, so one table fits any instance.
inline constexpr auto JsonFields(const Media*) {
  using namespace fields;
  // A key is tied to its member by this pair alone, so a C++ member can be renamed freely while
  // the quoted key has to stay. Field, Omit and Never come from the function-local using
  // directive, which keeps those short names out of the rest of the namespace.
  return std::tuple{Omit("path", &Media::Path), Omit("url", &Media::URL), Omit("model", &Media::Model),
                    Omit("cost", &Media::Cost), Omit("at", &Media::At)};
}
// Has to follow the table, because a function returning auto can't be used before its body is
// seen. Only sizes are compared, here 5 members with 5 entries. Swapping the keys of Path and URL,
// or listing Path twice and leaving out URL, would still give 5 and pass, so check the pairs by
// eye.
static_assert(kTableCoversMembers<Media>, "Media: each member needs one field table entry");

// Type is a plain string, so the compiler doesn't hold it to the three values. A default Beat has
// Type "", which is none of them, and code that branches on it needs a path for that.
struct Beat {
  std::string Type;  // "action", "dialogue" or "vo"
  std::string Character;
  std::string Text;
  std::string Emotion;
  bool operator==(const Beat&) const = default;
};
inline constexpr auto JsonFields(const Beat*) {
  using namespace fields;
  // Type and text are plain fields, while character and emotion are the keys a reader must be
  // ready to find missing. Turning an Omit into a Field, or the reverse, changes the JSON even
  // though the struct stays the same.
  return std::tuple{Field("type", &Beat::Type), Omit("character", &Beat::Character), Field("text", &Beat::Text),
                    Omit("emotion", &Beat::Emotion)};
}
static_assert(kTableCoversMembers<Beat>, "Beat: each member needs one field table entry");

// SceneKey is text only. The type holds no link to a Scene record, so renaming a key in one place
// leaves the old text in the other.
struct ScriptScene {
  std::string SceneKey;
  std::string Heading;
  List<Beat> Beats;
  bool operator==(const ScriptScene&) const = default;
};
inline constexpr auto JsonFields(const ScriptScene*) {
  using namespace fields;
  return std::tuple{Field("scene_key", &ScriptScene::SceneKey), Field("heading", &ScriptScene::Heading),
                    Field("beats", &ScriptScene::Beats)};
}
static_assert(kTableCoversMembers<ScriptScene>, "ScriptScene: each member needs one field table entry");

// Owns its whole tree: copying a Script copies its scenes and their beats as far as List copies
// its elements. Comparison goes equally deep, so one changed word in one Beat makes two scripts
// unequal.
struct Script {
  std::string Logline;
  std::string HookOpen;
  std::string Cliffhanger;
  List<ScriptScene> Scenes;
  bool operator==(const Script&) const = default;
};
inline constexpr auto JsonFields(const Script*) {
  using namespace fields;
  return std::tuple{Field("logline", &Script::Logline), Field("hook_open", &Script::HookOpen),
                    Field("cliffhanger", &Script::Cliffhanger), Field("scenes", &Script::Scenes)};
}
static_assert(kTableCoversMembers<Script>, "Script: each member needs one field table entry");

// Key and Label are separate strings, and nothing here derives one from the other. Score has no
// range check in the type, so limits have to be applied before it is stored.
struct DoctorDim {
  std::string Key;
  std::string Label;
  int64_t Score = 0;
  std::string Comment;
  bool operator==(const DoctorDim&) const = default;
};
inline constexpr auto JsonFields(const DoctorDim*) {
  using namespace fields;
  return std::tuple{Field("key", &DoctorDim::Key), Field("label", &DoctorDim::Label), Field("score", &DoctorDim::Score),
                    Field("comment", &DoctorDim::Comment)};
}
static_assert(kTableCoversMembers<DoctorDim>, "DoctorDim: each member needs one field table entry");

struct DoctorIssue {
  std::string Issue;
  std::string Fix;
  bool operator==(const DoctorIssue&) const = default;
};
inline constexpr auto JsonFields(const DoctorIssue*) {
  using namespace fields;
  return std::tuple{Field("issue", &DoctorIssue::Issue), Field("fix", &DoctorIssue::Fix)};
}
static_assert(kTableCoversMembers<DoctorIssue>, "DoctorIssue: each member needs one field table entry");

// Overall is stored, not computed from Dimensions. If it is 80 and a dimension score is edited, it
// stays 80 until the caller sets it again.
struct DoctorReport {
  int64_t Overall = 0;
  std::string Verdict;
  List<DoctorDim> Dimensions;
  List<DoctorIssue> Issues;
  bool operator==(const DoctorReport&) const = default;
};
inline constexpr auto JsonFields(const DoctorReport*) {
  using namespace fields;
  return std::tuple{Field("overall", &DoctorReport::Overall), Field("verdict", &DoctorReport::Verdict),
                    Field("dimensions", &DoctorReport::Dimensions), Field("issues", &DoctorReport::Issues)};
}
static_assert(kTableCoversMembers<DoctorReport>, "DoctorReport: each member needs one field table entry");

// Unlike the optional parts of larger records, these members are all held directly, so a Blueprint
// can't say that one of them was never filled in: an unset Originality and a real 0 look the same.
struct Blueprint {
  std::string Positioning;
  std::string Audience;
  std::string CoreHook;
  std::string Formula;
  List<std::string> Borrowed;
  List<std::string> Original;
  List<std::string> SellingPoints;
  List<std::string> Avoid;
  int64_t Originality = 0;
  bool operator==(const Blueprint&) const = default;
};
inline constexpr auto JsonFields(const Blueprint*) {
  using namespace fields;
  // All nine entries use Field, so none of these keys is marked as one that may be left out. A
  // reader can expect the full set once a blueprint is present.
  return std::tuple{Field("positioning", &Blueprint::Positioning),
                    Field("audience", &Blueprint::Audience),
                    Field("core_hook", &Blueprint::CoreHook),
                    Field("formula", &Blueprint::Formula),
                    Field("borrowed", &Blueprint::Borrowed),
                    Field("original", &Blueprint::Original),
                    Field("selling_points", &Blueprint::SellingPoints),
                    Field("avoid", &Blueprint::Avoid),
                    Field("originality", &Blueprint::Originality)};
}
static_assert(kTableCoversMembers<Blueprint>, "Blueprint: each member needs one field table entry");

// Has a Logline of its own, as Script does. They are independent strings with the same JSON key at
// different depths, so changing one doesn't touch the other.
struct Bible {
  std::string Title;
  std::string Logline;
  std::string Genre;
  std::string Tone;
  std::string World;
  std::string VisualStyle;
  std::string SeasonArc;
  List<std::string> Themes;
  bool operator==(const Bible&) const = default;
};
inline constexpr auto JsonFields(const Bible*) {
  using namespace fields;
  return std::tuple{Field("title", &Bible::Title),          Field("logline", &Bible::Logline),
                    Field("genre", &Bible::Genre),          Field("tone", &Bible::Tone),
                    Field("world", &Bible::World),          Field("visual_style", &Bible::VisualStyle),
                    Field("season_arc", &Bible::SeasonArc), Field("themes", &Bible::Themes)};
}
static_assert(kTableCoversMembers<Bible>, "Bible: each member needs one field table entry");

// The root record of a production. The numbers and states in it are stored values: adding an
// episode changes neither Episodes nor CostCNY by itself. Each write that affects them has to
// update them too.
struct Project {
  std::string ID;
  std::string Owner;
  std::string Title;
  std::string Brief;
  std::string Genre;
  std::string Style;
  std::string Aspect;
  std::string Language;
  int64_t Episodes = 0;
  bool AutoEps = false;
  int64_t EpSeconds = 0;
  std::string Mode;
  int64_t Concurrency = 0;
  bool PrevizGate = false;
  bool NoSubtitles = false;
  std::string Tier;
  List<std::string> FormulaIDs;
  List<std::string> HitIDs;
  // Status and Stage are free strings, so a misspelt value compiles and is stored. Compare against
  // the same spelling that the writers use.
  std::string Status;
  std::string Stage;
  double Progress = 0;
  // The type is qualified because the member takes its name: inside the struct, a plain Blueprint
  // would otherwise mean the type here and the member afterwards, which C++ forbids. An empty
  // optional means no blueprint at all and is unequal to one that is present with default values.
  std::optional<store::Blueprint> Blueprint;
  std::optional<store::Bible> Bible;
  std::string Cover;
  // Binary floating point, so sums carry rounding: adding 0.1 and 0.2 gives 0.30000000000000004,
  // which is not equal to 0.3. Compare totals with a tolerance. The defaulted comparison is exact,
  // and a NaN would make a record unequal even to its own copy.
  double CostCNY = 0;
  std::string Error;
  bool Live = false;
  int64_t CreatedAt = 0;
  // Nothing stamps this on assignment; the caller sets it. It takes part in comparison, so two
  // projects alike except for UpdatedAt 1000 and 1001 are unequal. To ask whether the content
  // changed, make the times equal first.
  int64_t UpdatedAt = 0;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  bool operator==(const Project&) const = default;
};
inline constexpr auto JsonFields(const Project*) {
  using namespace fields;
  using P = Project;
  // Keys don't always mirror member names: AutoEps is written as "auto_episodes". Entries follow
  // the order of the struct, 31 of each, which makes a missing or swapped pair easier to spot when
  // adding a field. Owner is among the written keys here, unlike in Charge.
  return std::tuple{Field("id", &P::ID),
                    Omit("owner", &P::Owner),
                    Field("title", &P::Title),
                    Field("brief", &P::Brief),
                    Field("genre", &P::Genre),
                    Field("style", &P::Style),
                    Field("aspect", &P::Aspect),
                    Omit("language", &P::Language),
                    Field("episodes", &P::Episodes),
                    Omit("auto_episodes", &P::AutoEps),
                    Field("ep_seconds", &P::EpSeconds),
                    Field("mode", &P::Mode),
                    Field("concurrency", &P::Concurrency),
                    Omit("previz_gate", &P::PrevizGate),
                    Omit("no_subtitles", &P::NoSubtitles),
                    Field("tier", &P::Tier),
                    Field("formula_ids", &P::FormulaIDs),
                    Field("hit_ids", &P::HitIDs),
                    Field("status", &P::Status),
                    Field("stage", &P::Stage),
                    Field("progress", &P::Progress),
                    Omit("blueprint", &P::Blueprint),
                    Omit("bible", &P::Bible),
                    Omit("cover", &P::Cover),
                    Field("cost_cny", &P::CostCNY),
                    Omit("error", &P::Error),
                    Field("live", &P::Live),
                    Field("created_at", &P::CreatedAt),
                    Field("updated_at", &P::UpdatedAt),
                    Omit("started_at", &P::StartedAt),
                    Omit("finished_at", &P::FinishedAt)};
}
static_assert(kTableCoversMembers<Project>, "Project: each member needs one field table entry");

// Sheet and Lineart are held by value inside the record, so replacing one swaps the description of
// the file, not the file itself. Code that drops a Media also has to deal with whatever its Path
// names on disk.
struct Character {
  std::string ID;
  std::string ProjectID;
  std::string Key;
  std::string Name;
  std::string Role;
  std::string Gender;
  // Text, not a number, so it can hold a phrase as well as a figure. Sorting it compares
  // characters: "9" comes after "10".
  std::string Age;
  std::string Personality;
  std::string Motivation;
  std::string Secret;
  std::string Appearance;
  std::string Voice;
  std::string Language;
  int64_t Tag = 0;
  std::optional<Media> Sheet;
  std::optional<Media> Lineart;
  std::string Status;
  std::string Error;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const Character&) const = default;
};
inline constexpr auto JsonFields(const Character*) {
  using namespace fields;
  using C = Character;
  // Language, sheet, lineart and error are the keys that may be left out. The short alias lives
  // only in this function, so Charge can use the same letter for itself without a clash.
  return std::tuple{Field("id", &C::ID),
                    Field("project_id", &C::ProjectID),
                    Field("key", &C::Key),
                    Field("name", &C::Name),
                    Field("role", &C::Role),
                    Field("gender", &C::Gender),
                    Field("age", &C::Age),
                    Field("personality", &C::Personality),
                    Field("motivation", &C::Motivation),
                    Field("secret", &C::Secret),
                    Field("appearance", &C::Appearance),
                    Field("voice", &C::Voice),
                    Omit("language", &C::Language),
                    Field("tag", &C::Tag),
                    Omit("sheet", &C::Sheet),
                    Omit("lineart", &C::Lineart),
                    Field("status", &C::Status),
                    Omit("error", &C::Error),
                    Field("created_at", &C::CreatedAt),
                    Field("updated_at", &C::UpdatedAt)};
}
static_assert(kTableCoversMembers<Character>, "Character: each member needs one field table entry");

// The picture pair here is Lineart and Concept, where Character has Sheet and Lineart. Code that
// handles both types can't share member names beyond Lineart.
struct Scene {
  std::string ID;
  std::string ProjectID;
  std::string Key;
  std::string Name;
  std::string Description;
  std::string Mood;
  std::string TimeOfDay;
  std::string Palette;
  // Test the optional before reading it: dereferencing an empty one is undefined, while value()
  // throws. A Media that is present may still have an empty Path, so presence alone doesn't prove
  // that there is a file.
  std::optional<Media> Lineart;
  std::optional<Media> Concept;
  std::string Status;
  std::string Error;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const Scene&) const = default;
};
inline constexpr auto JsonFields(const Scene*) {
  using namespace fields;
  using S = Scene;
  return std::tuple{Field("id", &S::ID),
                    Field("project_id", &S::ProjectID),
                    Field("key", &S::Key),
                    Field("name", &S::Name),
                    Field("description", &S::Description),
                    Field("mood", &S::Mood),
                    Field("time_of_day", &S::TimeOfDay),
                    Field("palette", &S::Palette),
                    Omit("lineart", &S::Lineart),
                    Omit("concept", &S::Concept),
                    Field("status", &S::Status),
                    Omit("error", &S::Error),
                    Field("created_at", &S::CreatedAt),
                    Field("updated_at", &S::UpdatedAt)};
}
static_assert(kTableCoversMembers<Scene>, "Scene: each member needs one field table entry");

// Several names recur elsewhere with other types: Emotion and Satisfaction are integers and
// Paywall a bool here, while Shot.Emotion and Hit.Paywall are strings and Hit.Satisfaction is a
// list. The JSON keys match as well, so a reader has to know which record it has before parsing
// them.
struct Episode {
  std::string ID;
  std::string ProjectID;
  int64_t Num = 0;
  std::string Title;
  std::string Synopsis;
  std::string HookOpen;
  std::string TurningPoint;
  std::string Cliffhanger;
  int64_t Emotion = 0;
  int64_t Satisfaction = 0;
  bool Paywall = false;
  // Optional needs the complete type, so Script, DoctorReport and Media have to be defined above
  // this struct. The store:: prefix serves the same purpose as on the blueprint in Project; Doctor
  // needs none because its name differs from its type.
  std::optional<store::Script> Script;
  std::optional<DoctorReport> Doctor;
  int64_t Revisions = 0;
  bool Selected = false;
  bool PrevizOK = false;
  std::string Status;
  std::string Stage;
  double Progress = 0;
  std::optional<Media> Final;
  std::optional<Media> Subs;
  bool CutEdited = false;
  // A double, while Shot.Duration is an integer. Nothing recomputes it when shots are trimmed,
  // disabled or added, so it goes stale unless the caller updates it.
  double Duration = 0;
  double CostCNY = 0;
  std::string Error;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const Episode&) const = default;
};
inline constexpr auto JsonFields(const Episode*) {
  using namespace fields;
  using E = Episode;
  // Started_at and finished_at may be left out, but created_at and updated_at are plain fields. A
  // reader should therefore treat a missing start or finish as not set, the same as the member
  // default of 0.
  return std::tuple{Field("id", &E::ID),
                    Field("project_id", &E::ProjectID),
                    Field("num", &E::Num),
                    Field("title", &E::Title),
                    Field("synopsis", &E::Synopsis),
                    Field("hook_open", &E::HookOpen),
                    Field("turning_point", &E::TurningPoint),
                    Field("cliffhanger", &E::Cliffhanger),
                    Field("emotion", &E::Emotion),
                    Field("satisfaction", &E::Satisfaction),
                    Field("paywall", &E::Paywall),
                    Omit("script", &E::Script),
                    Omit("doctor", &E::Doctor),
                    Field("revisions", &E::Revisions),
                    Field("selected", &E::Selected),
                    Omit("previz_ok", &E::PrevizOK),
                    Field("status", &E::Status),
                    Field("stage", &E::Stage),
                    Field("progress", &E::Progress),
                    Omit("final", &E::Final),
                    Omit("subs", &E::Subs),
                    Omit("cut_edited", &E::CutEdited),
                    Field("duration", &E::Duration),
                    Field("cost_cny", &E::CostCNY),
                    Omit("error", &E::Error),
                    Omit("started_at", &E::StartedAt),
                    Omit("finished_at", &E::FinishedAt),
                    Field("created_at", &E::CreatedAt),
                    Field("updated_at", &E::UpdatedAt)};
}
static_assert(kTableCoversMembers<Episode>, "Episode: each member needs one field table entry");

// Holds both ProjectID and EpisodeID, so a shot can be matched to its project without loading the
// episode. The two must agree: moving a shot to an episode of another project means changing both.
struct Shot {
  std::string ID;
  std::string ProjectID;
  std::string EpisodeID;
  // Num and Idx are stored separately and neither is derived from the other here. Reordering shots
  // has to decide about each, since updating one leaves the other as it was.
  int64_t Num = 0;
  int64_t Idx = 0;
  std::string SceneKey;
  std::string Kind;
  List<std::string> Characters;
  std::string Camera;
  std::string Composition;
  std::string Action;
  std::string Dialogue;
  std::string Speaker;
  std::string Emotion;
  // Whole numbers only: assigning 4.5 stores 4 without an error. Convert to double before
  // combining it with TrimIn and TrimOut, or the fractions are lost when the result is stored
  // back.
  int64_t Duration = 0;
  std::string Transition;
  std::string Continuity;
  std::string Goal;
  std::string Blocking;
  std::string OpenState;
  // One string, whereas ScriptScene.Beats is a list of Beat and Hit.Beats a list of strings. All
  // three are written under the key "beats".
  std::string Beats;
  std::string CloseState;
  std::string CameraEnd;
  std::string Audio;
  std::string Hold;
  std::string Avoid;
  List<std::string> Fixes;
  std::string LineartPrompt;
  std::string ColorPrompt;
  std::string VideoPrompt;
  double TrimIn = 0;
  double TrimOut = 0;
  bool Disabled = false;
  std::optional<Media> Lineart;
  std::optional<Media> Keyframe;
  std::optional<Media> Video;
  // Separate from the Model inside Video, and still available when Video is empty. Setting one
  // doesn't set the other.
  std::string VideoModel;
  std::string Stage;
  std::string Status;
  int64_t Attempts = 0;
  std::string Error;
  double CostCNY = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const Shot&) const = default;
};
inline constexpr auto JsonFields(const Shot*) {
  using namespace fields;
  using S = Shot;
  // With so many string members, a wrong pairing compiles easily. To add one, declare it in the
  // struct and put its entry at the same position here; 44 members need 44 entries, and the check
  // below catches only a difference in count.
  return std::tuple{Field("id", &S::ID),
                    Field("project_id", &S::ProjectID),
                    Field("episode_id", &S::EpisodeID),
                    Field("num", &S::Num),
                    Field("idx", &S::Idx),
                    Field("scene_key", &S::SceneKey),
                    Field("kind", &S::Kind),
                    Field("characters", &S::Characters),
                    Field("camera", &S::Camera),
                    Field("composition", &S::Composition),
                    Field("action", &S::Action),
                    Field("dialogue", &S::Dialogue),
                    Field("speaker", &S::Speaker),
                    Field("emotion", &S::Emotion),
                    Field("duration", &S::Duration),
                    Omit("transition", &S::Transition),
                    Omit("continuity", &S::Continuity),
                    Omit("goal", &S::Goal),
                    Omit("blocking", &S::Blocking),
                    Omit("open_state", &S::OpenState),
                    Omit("beats", &S::Beats),
                    Omit("close_state", &S::CloseState),
                    Omit("camera_end", &S::CameraEnd),
                    Omit("audio", &S::Audio),
                    Omit("hold", &S::Hold),
                    Omit("avoid", &S::Avoid),
                    Omit("fixes", &S::Fixes),
                    Field("lineart_prompt", &S::LineartPrompt),
                    Field("color_prompt", &S::ColorPrompt),
                    Field("video_prompt", &S::VideoPrompt),
                    Omit("trim_in", &S::TrimIn),
                    Omit("trim_out", &S::TrimOut),
                    Omit("disabled", &S::Disabled),
                    Omit("lineart", &S::Lineart),
                    Omit("keyframe", &S::Keyframe),
                    Omit("video", &S::Video),
                    Omit("video_model", &S::VideoModel),
                    Field("stage", &S::Stage),
                    Field("status", &S::Status),
                    Field("attempts", &S::Attempts),
                    Omit("error", &S::Error),
                    Field("cost_cny", &S::CostCNY),
                    Field("created_at", &S::CreatedAt),
                    Field("updated_at", &S::UpdatedAt)};
}
static_assert(kTableCoversMembers<Shot>, "Shot: each member needs one field table entry");

// Kind tells two sorts of entry apart within one type, so both carry the full set of members. A
// default Hit has Kind "", which is neither of them, and has to be given one before it is stored.
struct Hit {
  std::string ID;
  std::string Owner;
  std::string Kind;  // "formula" or "case"
  std::string Title;
  std::string Platform;
  std::string Genre;
  List<std::string> Tags;
  std::string Logline;
  std::string Hook;
  std::string CoreConflict;
  List<std::string> Beats;
  List<std::string> Reversals;
  std::string Paywall;
  List<std::string> Satisfaction;
  std::string Why;
  std::string Audience;
  List<std::string> Tips;
  int64_t Heat = 0;
  std::string Source;
  int64_t CreatedAt = 0;
  bool operator==(const Hit&) const = default;
};
inline constexpr auto JsonFields(const Hit*) {
  using namespace fields;
  using H = Hit;
  // Of the 20 entries only owner may be left out. The lists for tags, beats, reversals,
  // satisfaction and tips are plain fields, so their keys belong to the fixed shape.
  return std::tuple{Field("id", &H::ID),
                    Omit("owner", &H::Owner),
                    Field("kind", &H::Kind),
                    Field("title", &H::Title),
                    Field("platform", &H::Platform),
                    Field("genre", &H::Genre),
                    Field("tags", &H::Tags),
                    Field("logline", &H::Logline),
                    Field("hook", &H::Hook),
                    Field("core_conflict", &H::CoreConflict),
                    Field("beats", &H::Beats),
                    Field("reversals", &H::Reversals),
                    Field("paywall", &H::Paywall),
                    Field("satisfaction", &H::Satisfaction),
                    Field("why", &H::Why),
                    Field("audience", &H::Audience),
                    Field("tips", &H::Tips),
                    Field("heat", &H::Heat),
                    Field("source", &H::Source),
                    Field("created_at", &H::CreatedAt)};
}
static_assert(kTableCoversMembers<Hit>, "Hit: each member needs one field table entry");

// Seq can't serve as a unique id without a check, since any number of lines that failed to store
// may share 0. A reader that resumes from the last Seq it saw should skip those, or it would start
// again from the beginning.
struct LogEvent {
  int64_t Seq = 0;  // 0 when storing the line failed
  std::string ProjectID;
  int64_t TS = 0;
  std::string Level;
  std::string Topic;
  std::string Message;
  // Holds any JSON value, and copying it copies the whole tree. The library keeps object keys
  // sorted, so {"b":1,"a":2} comes back as {"a":2,"b":1}; don't rely on insertion order.
  nlohmann::json Data;  // null when absent
  bool operator==(const LogEvent&) const = default;
};
inline constexpr auto JsonFields(const LogEvent*) {
  using namespace fields;
  using L = LogEvent;
  return std::tuple{Field("seq", &L::Seq),     Field("project_id", &L::ProjectID), Field("ts", &L::TS),
                    Field("level", &L::Level), Field("topic", &L::Topic),          Field("message", &L::Message),
                    Omit("data", &L::Data)};
}
static_assert(kTableCoversMembers<LogEvent>, "LogEvent: each member needs one field table entry");

// One priced call. Units has meaning only together with Unit, so amounts with different units must
// not be added up, while CostCNY can be summed across them.
struct Charge {
  int64_t Seq = 0;
  std::string Owner;  // never written to JSON
  std::string ProjectID;
  std::string EpisodeID;
  std::string ShotID;
  std::string Kind;
  std::string Task;
  std::string Model;
  double Units = 0;
  std::string Unit;
  std::string Detail;
  double CostCNY = 0;
  // A flag here, but ChargeGroup.Live is an amount. Copying one into the other compiles, turning
  // true into 1.0, and gives a wrong total.
  bool Live = false;
  int64_t TS = 0;
  bool operator==(const Charge&) const = default;
};
inline constexpr auto JsonFields(const Charge*) {
  using namespace fields;
  using C = Charge;
  // Never still takes a slot, so 14 members meet 14 entries although only 13 keys are written.
  // Without it the coverage check would fail. A Charge rebuilt from its own JSON has no Owner, so
  // that value must be kept beside the JSON wherever it is needed.
  return std::tuple{Field("seq", &C::Seq),         Never(&C::Owner),
                    Field("project_id", &C::ProjectID), Omit("episode_id", &C::EpisodeID),
                    Omit("shot_id", &C::ShotID),   Field("kind", &C::Kind),
                    Field("task", &C::Task),       Field("model", &C::Model),
                    Field("units", &C::Units),     Field("unit", &C::Unit),
                    Omit("detail", &C::Detail),    Field("cost_cny", &C::CostCNY),
                    Field("live", &C::Live),       Field("ts", &C::TS)};
}
static_assert(kTableCoversMembers<Charge>, "Charge: each member needs one field table entry");

// Sums over several charges. Because Units is a single number with a single Unit, charges that are
// grouped together should share their unit.
struct ChargeGroup {
  std::string Kind;
  std::string Key;
  int64_t Calls = 0;
  double Units = 0;
  std::string Unit;
  double CostCNY = 0;
  double Live = 0;  // "live_cny"
  bool operator==(const ChargeGroup&) const = default;
};
inline constexpr auto JsonFields(const ChargeGroup*) {
  using namespace fields;
  using G = ChargeGroup;
  // The last key is "live_cny", not "live", which sets the amount apart from the flag that Charge
  // writes as "live".
  return std::tuple{Field("kind", &G::Kind),   Field("key", &G::Key),          Field("calls", &G::Calls),
                    Field("units", &G::Units), Field("unit", &G::Unit),        Field("cost_cny", &G::CostCNY),
                    Field("live_cny", &G::Live)};
}
static_assert(kTableCoversMembers<ChargeGroup>, "ChargeGroup: each member needs one field table entry");

// KeyEnc and KeyPrefix go together: the prefix is written to JSON and the sealed key isn't.
// Replace both at once, or the prefix shown will belong to another key.
struct User {
  std::string ID;
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string KeyEnc;  // sealed gateway key; never written to JSON
  std::string KeyPrefix;
  int64_t CreatedAt = 0;
  int64_t LastLogin = 0;
  bool operator==(const User&) const = default;
};
inline constexpr auto JsonFields(const User*) {
  using namespace fields;
  using U = User;
  // Has 8 entries but writes at most 7 keys, as KeyEnc is marked Never. Changing that entry to
  // Field or Omit would put the sealed key into API answers and live events. Saving a User through
  // this JSON alone would lose the key, so storage has to carry it separately.
  return std::tuple{Field("id", &U::ID),          Field("name", &U::Name),
                    Omit("email", &U::Email),     Omit("phone", &U::Phone),
                    Never(&U::KeyEnc),            Omit("key_prefix", &U::KeyPrefix),
                    Field("created_at", &U::CreatedAt), Field("last_login", &U::LastLogin)};
}
static_assert(kTableCoversMembers<User>, "User: each member needs one field table entry");

// Stored under the hash of its token; never written as JSON.
struct Session {
  // Session has no JsonFields overload, so asking for its table coverage doesn't compile. Keep it
  // that way: adding a table would open the way to writing WebToken out as JSON.
  std::string UserID;
  // Read as a Unix time, the default 0 is 1970, so a Session whose expiry was never set counts as
  // long expired. WebExp is stored apart from it, and extending one doesn't extend the other.
  int64_t ExpiresAt = 0;
  std::string WebToken;  // sealed
  int64_t WebExp = 0;
  bool operator==(const Session&) const = default;
};

// Holds full copies, so later changes to the source records don't reach it. It declares no
// comparison, unlike the records inside; compare the members one by one if needed.
struct Snapshot {
  store::Project Project;
  std::vector<Character> Characters;
  std::vector<Scene> Scenes;
  // The loaded records themselves, whereas Project.Episodes is a stored number. The two can
  // differ, so use size() to count what is here.
  std::vector<Episode> Episodes;
  std::vector<Shot> Shots;
};
// Snapshot lists are always present, [] when empty: plain vectors write that way.
inline constexpr auto JsonFields(const Snapshot*) {
  using namespace fields;
  using S = Snapshot;
  // Nests the other tables, so a field added to Shot or Episode shows up in the snapshot without a
  // change here. The omissions of the nested records apply too: an episode without a script has no
  // "script" key inside "episodes".
  return std::tuple{Field("project", &S::Project), Field("characters", &S::Characters), Field("scenes", &S::Scenes),
                    Field("episodes", &S::Episodes), Field("shots", &S::Shots)};
}
static_assert(kTableCoversMembers<Snapshot>, "Snapshot: each member needs one field table entry");

}  // namespace store
