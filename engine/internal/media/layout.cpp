/*
 * Builds project paths through Rel, which cleans them, and reads the project back out of such a
 * path.
 */
#include "media/layout.h"

#include "media/media.h"

namespace media {

std::string ProjectDir(std::string_view projectID) { return Rel({kProjectsDir, projectID}); }

std::string ProjectFile(std::string_view projectID, std::string_view dir, std::string_view name) {
  return Rel({kProjectsDir, projectID, dir, name});
}

std::optional<std::string_view> ProjectOfPath(std::string_view rel) {
  if (!rel.starts_with(kProjectsDir)) return std::nullopt;
  rel.remove_prefix(kProjectsDir.size());
  // The slash must follow the prefix, or "projectsX/p" would pass; a bare "projects/" names no
  // project.
  if (!rel.starts_with('/') || rel.size() == 1) return std::nullopt;
  rel.remove_prefix(1);
  return rel.substr(0, rel.find('/'));
}

}  // namespace media
