#include "pipeline/job.h"

namespace pipeline {

// Placeholder until the episode assembly is written.
base::Error job::finishEpisode(const base::Token&, std::string_view) { return base::New("合成尚未接入（not built）"); }

}  // namespace pipeline
