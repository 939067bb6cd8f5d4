#pragma once
// Test helpers for the media kit: a temp folder, tiny synthetic clips made by the real
// ffmpeg, ffprobe queries for asserting on outputs, and small shell stand-ins for tools.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/internal.h"
#include "media/media.h"
#include "testing/temp_dir.h"

namespace media::testfix {

using testkit::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// An executable shell script standing in for a tool.
inline std::string WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A kit over dir with the machine's ffmpeg and ffprobe; fails the test when they are missing.
inline Kit RealKit(const std::string& dir) {
  Kit k = New(dir);
  EXPECT_TRUE(k.HasFFmpeg()) << "ffmpeg is not installed";
  EXPECT_FALSE(k.FFprobe.empty()) << "ffprobe is not installed";
  return k;
}

// A synthetic clip: a lavfi picture source (a test pattern unless given) at fps, with a
// tone of `channels` channels (0: no sound).
inline void MakeClip(const Kit& kit, const std::string& path, double seconds, int width, int height,
                     int channels = 2, int fps = 30, const std::string& picture = "testsrc2") {
  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                fmt::format("{}=s={}x{}:r={}:d={}", picture, width, height, fps, seconds)};
  if (channels > 0) {
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency=330:sample_rate=48000:duration={}", seconds)});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (channels > 0) args.insert(args.end(), {"-c:a", "aac", "-ac", std::to_string(channels)});
  args.push_back(path);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto err = run(kit, base::Token{}, kit.FFmpeg, args);
  ASSERT_FALSE(err) << err.Message();
}

// ffprobe's JSON for the streams and format of a file (null on failure).
inline nlohmann::json ProbeJSON(const Kit& kit, const std::string& path) {
  std::string out;
  auto r = spawnWait(base::Token{}, "", kit.FFprobe,
                     {"-v", "error", "-show_entries",
                      "stream=codec_type,codec_name,pix_fmt,width,height,r_frame_rate,sample_rate,channels:"
                      "format=duration:format_tags",
                      "-of", "json", path},
                     &out);
  if (r.err) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

inline const nlohmann::json* StreamOf(const nlohmann::json& j, const std::string& type) {
  if (!j.is_object() || !j.contains("streams")) return nullptr;
  for (const auto& s : j["streams"]) {
    if (s.value("codec_type", "") == type) return &s;
  }
  return nullptr;
}

inline int CountStreams(const nlohmann::json& j, const std::string& type) {
  int n = 0;
  if (j.is_object() && j.contains("streams")) {
    for (const auto& s : j["streams"]) n += s.value("codec_type", "") == type;
  }
  return n;
}

}  // namespace media::testfix
