#include "pipeline/edit.h"

#include "pipeline/job.h"

namespace pipeline {

base::Error ShotPatch::apply(store::Shot&, std::span<const store::Character>, std::span<const store::Scene>) const {
  return base::New("分镜编辑尚未接入（not built）");
}

base::Result<store::Shot> Engine::UpdateShot(std::string_view, const ShotPatch&) {
  return base::Fail(base::New("分镜编辑尚未接入（not built）"));
}

base::Result<store::Shot> Engine::InsertShot(std::string_view, std::string_view, std::string_view, const ShotPatch&) {
  return base::Fail(base::New("分镜编辑尚未接入（not built）"));
}

base::Error Engine::DeleteShot(std::string_view) { return base::New("分镜编辑尚未接入（not built）"); }

base::Error Engine::ReorderShots(std::string_view, std::string_view, const std::vector<std::string>&) {
  return base::New("分镜编辑尚未接入（not built）");
}

}  // namespace pipeline
