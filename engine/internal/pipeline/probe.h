#pragma once
// The model test: one small real request to one catalogue model, with the body as sent,
// the answer or result file, the latency and the price. Nothing is booked.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace pipeline {

struct ProbeRequest {
  std::string Model{};
  std::string Prompt{};               // empty: the kind's default
  std::vector<std::string> Images{};  // input picture addresses (edit image and video models)
  std::string Aspect{};               // empty: "9:16"
  std::string Tier{};                 // empty: "draft"
  int64_t Duration = 0;             // clip seconds
  int64_t MaxTokens = 0;            // below 1: 64
  bool JSON = false;                // ask a language model for a JSON object
  bool operator==(const ProbeRequest&) const = default;
};

inline constexpr auto JsonFields(const ProbeRequest*) {
  using namespace base::json;
  using R = ProbeRequest;
  return std::tuple{Field("model", &R::Model),         Field("prompt", &R::Prompt),
                    Field("images", &R::Images),       Field("aspect", &R::Aspect),
                    Field("tier", &R::Tier),           Field("duration", &R::Duration),
                    Field("max_tokens", &R::MaxTokens), Field("json", &R::JSON)};
}

struct ProbeResult {
  bool OK = false;
  std::string Model;
  std::string Endpoint;
  nlohmann::json Request;  // the body as sent, inline pictures shortened (image and video)
  std::string URL;
  std::string File;  // absolute path of the downloaded result
  std::string Text;  // a language model's answer
  nlohmann::json Detail;
  int64_t LatencyMS = 0;
  double CostCNY = 0;
  std::string Error;
};

inline constexpr auto JsonFields(const ProbeResult*) {
  using namespace base::json;
  using R = ProbeResult;
  return std::tuple{Field("ok", &R::OK),
                    Field("model", &R::Model),
                    Field("endpoint", &R::Endpoint),
                    Omit("request", &R::Request),
                    Omit("url", &R::URL),
                    Omit("file", &R::File),
                    Omit("text", &R::Text),
                    Omit("detail", &R::Detail),
                    Field("latency_ms", &R::LatencyMS),
                    Field("cost_cny", &R::CostCNY),
                    Omit("error", &R::Error)};
}

// A copy of a request body with every inline picture ("data:…") shortened to its size;
// null when the body does not survive a JSON round trip.
nlohmann::json redact(const nlohmann::json& body);
// The value's JSON text, cut to 240 code points with "…" when longer.
std::string brief(const nlohmann::json& v);

}  // namespace pipeline
