#pragma once
// Where a project's files live below the data directory: "projects/<project>/<dir>/<name>".
// The one spelling of that layout for the engine and the API; pure path arithmetic that
// touches no files.

#include <optional>
#include <string>
#include <string_view>

namespace media {

// The folder below the data directory that holds every project's folder.
inline constexpr std::string_view kProjectsDir = "projects";

// "projects/<project>", cleaned.
std::string ProjectDir(std::string_view projectID);
// "projects/<project>/<dir>/<name>", cleaned; an empty dir is left out.
std::string ProjectFile(std::string_view projectID, std::string_view dir, std::string_view name);
// The project of a cleaned path relative to the data directory ("projects/<project>/..."),
// possibly empty; nothing for a path outside a project's folder or the projects folder itself.
std::optional<std::string_view> ProjectOfPath(std::string_view rel);

}  // namespace media
