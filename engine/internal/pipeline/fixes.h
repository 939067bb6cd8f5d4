#pragma once
// The fixed table of retake failure codes: what a user can flag on a shot, which stage a
// retake must redo for it, and the hint the keyframe and motion prompts add for it.

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pipeline {

struct FixCode {
  std::string Code;
  std::string Label;
  std::string Stage;  // "keyframe" or "video"
  std::string Hint;
  bool operator==(const FixCode&) const = default;
};

inline constexpr auto JsonFields(const FixCode*) {
  using namespace base::json;
  return std::tuple{Field("code", &FixCode::Code), Field("label", &FixCode::Label), Field("stage", &FixCode::Stage),
                    Field("hint", &FixCode::Hint)};
}

// All codes in their fixed display order.
const std::vector<FixCode>& FixCodes();

// The row of an exact code, or nullptr when the table has no such code.
const FixCode* FindFixCode(std::string_view code);

// The given codes, each trimmed, once and in table order; a code not in the table (an
// empty one too) fails with "未知失败码 %q".
base::Result<std::vector<std::string>> cleanFixes(std::span<const std::string> codes);

// The stage a retake starts from: the earliest of the given stage ("lineart", "keyframe",
// "video"; anything else counts as none) and the stages of the codes; "video" when none.
std::string retakeStage(std::string_view stage, std::span<const std::string> codes);

}  // namespace pipeline
