#pragma once
// A hand edit of one shot on the storyboard desk: every field optional, checked against
// the project's characters and scenes and clamped to what the prompt builders rely on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/records.h"

namespace pipeline {

// An absent field leaves the shot's field as it is; JSON null counts as absent. A present
// empty text or list is a value: it clears the field.
struct ShotPatch {
  std::optional<std::string> SceneKey{};
  std::optional<std::string> Kind{};
  std::optional<std::vector<std::string>> Characters{};
  std::optional<std::string> Camera{};
  std::optional<std::string> Composition{};
  std::optional<std::string> Action{};
  std::optional<std::string> Dialogue{};
  std::optional<std::string> Speaker{};
  std::optional<std::string> Emotion{};
  std::optional<int64_t> Duration{};
  std::optional<std::string> Transition{};
  std::optional<std::string> Continuity{};
  std::optional<std::string> Goal{};
  std::optional<std::string> Blocking{};
  std::optional<std::string> OpenState{};
  std::optional<std::string> Beats{};
  std::optional<std::string> CloseState{};
  std::optional<std::string> CameraEnd{};
  std::optional<std::string> Audio{};
  std::optional<std::string> Hold{};
  std::optional<std::string> Avoid{};
  std::optional<std::string> LineartPrompt{};
  std::optional<std::string> ColorPrompt{};
  std::optional<std::string> VideoPrompt{};
  std::optional<double> TrimIn{};
  std::optional<double> TrimOut{};
  std::optional<bool> Disabled{};

  // The patch touches the cut: transition, trims or the disabled flag.
  bool changesCut() const { return Transition || TrimIn || TrimOut || Disabled; }

  // Checks and applies the patch to shot in place; the first refusal returns at once and
  // may leave shot half changed, so callers apply to a copy first.
  base::Error apply(store::Shot& shot, std::span<const store::Character> characters,
                    std::span<const store::Scene> scenes) const;

  bool operator==(const ShotPatch&) const = default;
};

inline constexpr auto JsonFields(const ShotPatch*) {
  using namespace base::json;
  using P = ShotPatch;
  return std::tuple{Field("scene_key", &P::SceneKey),
                    Field("kind", &P::Kind),
                    Field("characters", &P::Characters),
                    Field("camera", &P::Camera),
                    Field("composition", &P::Composition),
                    Field("action", &P::Action),
                    Field("dialogue", &P::Dialogue),
                    Field("speaker", &P::Speaker),
                    Field("emotion", &P::Emotion),
                    Field("duration", &P::Duration),
                    Field("transition", &P::Transition),
                    Field("continuity", &P::Continuity),
                    Field("goal", &P::Goal),
                    Field("blocking", &P::Blocking),
                    Field("open_state", &P::OpenState),
                    Field("beats", &P::Beats),
                    Field("close_state", &P::CloseState),
                    Field("camera_end", &P::CameraEnd),
                    Field("audio", &P::Audio),
                    Field("hold", &P::Hold),
                    Field("avoid", &P::Avoid),
                    Field("lineart_prompt", &P::LineartPrompt),
                    Field("color_prompt", &P::ColorPrompt),
                    Field("video_prompt", &P::VideoPrompt),
                    Field("trim_in", &P::TrimIn),
                    Field("trim_out", &P::TrimOut),
                    Field("disabled", &P::Disabled)};
}

}  // namespace pipeline
