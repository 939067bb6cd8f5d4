#pragma once
// The fixed texts of the mock writer: the three story families it writes offline seasons
// from, and its doctor comments, doctor issues and camera moves. Read-only data built once
// on first use; nothing here draws, waits or touches a record.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/types.h"

namespace script {

// One story family. Template texts hold the cast slots {A} (lead), {B} (partner),
// {V} (antagonist) and {S} (assistant); spoken lines hold none.
struct storyFamily {
  std::string Genre;  // also the family's identity
  std::string Tone;
  std::string World;
  std::string VisualStyle;
  std::string Logline;    // template
  std::string SeasonArc;  // template
  std::vector<std::string> Themes;
  std::vector<std::string> Titles;
  std::vector<std::string> NamesA, NamesB, NamesV, NamesS;
  std::vector<std::string> Roles, Genders, Ages;  // by slot
  std::array<std::vector<std::string>, 4> Looks;  // appearance pools, by slot
  std::vector<std::string> Personalities, Motivations, Secrets, Voices;  // by slot
  std::vector<ScenePlan> Scenes;
  std::vector<std::string> Hooks;    // templates: opening hooks
  std::vector<std::string> Turns;    // templates: mid-episode reversals
  std::vector<std::string> Cliffs;   // templates: episode-ending hooks
  std::vector<std::string> Actions;  // templates: action lines
  std::vector<std::string> EpisodeTitles;
  std::vector<std::string> LinesA, LinesB, LinesV, LinesS;
};

const storyFamily& urbanFamily();    // "女频·都市"
const storyFamily& ancientFamily();  // "女频·古装"
const storyFamily& fantasyFamily();  // "男频·奇幻"

struct mockDoctorComment {
  std::string_view Key;
  std::string_view Good;  // score 75 or more
  std::string_view Weak;
};

struct mockDoctorIssue {
  std::string_view Issue;
  std::string_view Fix;
};

// By doctor dimension, in the order of doctorDimensions.
std::span<const mockDoctorComment> mockDoctorComments();
std::span<const mockDoctorIssue> mockDoctorIssues();
// Index 0 serves establishing shots; beats draw from 1..6.
std::span<const std::string_view> mockCameraMoves();

}  // namespace script
