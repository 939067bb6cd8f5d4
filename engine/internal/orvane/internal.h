#pragma once
// Helpers shared by the client's source files; not part of the client's interface.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "orvane/orvane.h"

namespace orvane::detail {

// "decode %s: %w (body: %s)" with the body cut to 240 characters.
base::Error decodeError(std::string_view path, const base::Error& cause, std::string_view body);
// The reply body as any JSON value.
base::Result<nlohmann::json> decodeAny(std::string_view path, const std::string& body);
// The reply body as a JSON object (null reads as an empty object).
base::Result<nlohmann::json> decodeObject(std::string_view path, const std::string& body);

// The reply body into a described record.
template <class T>
base::Result<T> decodeRecord(std::string_view path, const std::string& body) {
  T out{};
  if (base::Error e = base::json::DecodeInto(body, out)) return base::Fail(decodeError(path, e, body));
  return out;
}

// The JSON text of a document, for error messages.
std::string dumpJSON(const nlohmann::json& doc);

// The app endpoint variants tried for status and result paths, in order, repeats kept.
std::vector<std::string> endpointVariants(std::string_view endpoint);
// The candidate paths of a status ("/status") or result ("") pass of a queued job, from the
// client's current base address.
std::vector<std::string> falPaths(const Client& c, const FalJob& job, std::string_view suffix,
                                  std::string_view reported);

}  // namespace orvane::detail
