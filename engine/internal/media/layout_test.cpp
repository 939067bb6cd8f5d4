/*
 * Pins the text of project paths in both directions, building them and naming the project of a
 * given path, without touching the disk.
 */
#include "media/layout.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace media {
namespace {

TEST(Layout, ProjectFilesStayInTheirFolder) {
  EXPECT_EQ(ProjectDir("prj_1"), "projects/prj_1");
  EXPECT_EQ(ProjectFile("prj_1", "shots", "sh_1_video.mp4"), "projects/prj_1/shots/sh_1_video.mp4");
  EXPECT_EQ(ProjectFile("prj_1", "", "x.svg"), "projects/prj_1/x.svg");
  EXPECT_EQ(ProjectFile("prj_1", "final", ""), "projects/prj_1/final");
}

// The media handler's guard: only paths inside some project's folder name a project.
TEST(Layout, ProjectOfPath) {
  struct Row {
    std::string_view rel;
    std::optional<std::string_view> want;
  };
  // A project's own folder already names it, while the folder above, with or without its slash,
  // does not. "projectsX" only shares the prefix's letters.
  const Row rows[] = {
      {"projects/prj_1/shots/a.mp4", "prj_1"},
      {"projects/prj_1", "prj_1"},
      {"projects/", std::nullopt},
      {"projects", std::nullopt},
      {"projectsX/prj_1/a.png", std::nullopt},
      {"other/prj_1/a.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(ProjectOfPath(r.rel), r.want) << r.rel;
}

}  // namespace
}  // namespace media
