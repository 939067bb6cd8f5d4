#include "pipeline/job.h"

namespace pipeline {

// The stages from brief to finished episodes come with the project run itself; until
// then a project run ends at once with this error.
base::Error runProject(const base::Token&, job&) { return base::New("整季孵化流程尚未接入（not built）"); }

base::Error job::ensurePreproduction(const base::Token&) { return base::New("前期流程尚未接入（not built）"); }

}  // namespace pipeline
