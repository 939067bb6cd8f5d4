#include "pipeline/job.h"

namespace pipeline {

// Placeholders until shot frames and clips are written.
base::Result<store::Shot> job::shotFrames(const base::Token&, std::string_view) {
  return base::Fail(base::New("镜头画面尚未接入（not built）"));
}
base::Error job::runShot(const base::Token&, std::string_view, std::string_view) {
  return base::New("镜头视频尚未接入（not built）");
}

}  // namespace pipeline
