#pragma once
// The storyboard audit: fixes the three faults that make generated clips fail (a shot too
// short for its line, several camera moves at once, a same-scene shot that does not start
// where the previous one ended) on a copy of the plans.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "script/types.h"

namespace script {

struct Audit {
  int64_t SpeechFixed = 0;      // durations raised for their line
  int64_t CameraFixed = 0;      // shots given a keep-one-move note
  int64_t ContinuityFixed = 0;  // opening states or continuity filled from the previous shot
  std::vector<std::string> Warnings;  // lines no single shot can hold

  // The counters as one line ("" when nothing was changed); warnings are not part of it.
  std::string Summary() const;
};

// The corrected copy of the plans and what was changed; plans itself stays as it is.
std::pair<std::vector<ShotPlan>, Audit> AuditShots(const std::vector<ShotPlan>& plans);

// Estimated speaking time of a line: CJK characters at 4.5 per second plus words of other
// letters and digits at 2.5 per second.
double SpeechSeconds(std::string_view text);

// The camera moves a camera text names, one matched word per move, in text order.
std::vector<std::string> cameraMoves(std::string_view camera);

// The "、"-separated list with item added once.
std::string addItem(std::string_view list, std::string_view item);

}  // namespace script
