#include "pipeline/job.h"

namespace pipeline {

base::Error Engine::RerunEpisode(std::string_view, std::string_view, std::string_view) {
  return base::New("单集重制尚未接入（not built）");
}

base::Error Engine::RegenerateShot(std::string_view, std::string_view, std::string_view,
                                   const std::optional<std::vector<std::string>>&) {
  return base::New("镜头重制尚未接入（not built）");
}

base::Error Engine::ApprovePreviz(std::string_view, std::string_view) {
  return base::New("预演确认尚未接入（not built）");
}

}  // namespace pipeline
