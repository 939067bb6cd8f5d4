#include "pipeline/job.h"

namespace pipeline {

// Placeholder until episode production is written.
base::Error job::runEpisode(const base::Token&, std::string_view) { return base::New("单集制作尚未接入（not built）"); }

}  // namespace pipeline
