#include "pipeline/probe.h"

#include "catalog/catalog.h"
#include "pipeline/job.h"

namespace pipeline {

nlohmann::json redact(const nlohmann::json& body) { return body; }

std::string brief(const nlohmann::json& v) { return v.dump(); }

ProbeResult Engine::Probe(const base::Token&, const ProbeRequest& req) {
  ProbeResult res;
  res.Model = req.Model;
  res.Error = "模型测试尚未接入（not built）";
  return res;
}

base::Error Engine::probe(const base::Token&, ProbeResult&, const catalog::Model&, const ProbeRequest&) {
  return base::New("模型测试尚未接入（not built）");
}

base::Error Engine::probeSave(const base::Token&, ProbeResult&, std::string_view, const catalog::Model&) {
  return base::New("模型测试尚未接入（not built）");
}

}  // namespace pipeline
