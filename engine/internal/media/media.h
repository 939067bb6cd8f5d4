#pragma once
// The media kit: the engine's one door to ffmpeg and ffprobe and to the files kept below
// the data directory (tools, processes, probing, clips, joining, subtitles, burn-in).
// It owns no records and never touches the store; callers decide what a failure means.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace media {

struct ProbeInfo {
  double Duration = 0;  // seconds, 0 when unknown
  bool HasAudio = false;
};

// Options of standardising one clip. Times are seconds.
struct ClipOpts {
  double TrimIn = 0;   // cut from the start
  double TrimOut = 0;  // cut from the end (a length, not a time stamp)
  double FadeIn = 0;   // from black, with an audio fade-in; 0 for none
  double FadeOut = 0;  // to black, with an audio fade-out; 0 for none
  bool Loudness = false;
};

// One subtitle, seconds from the start of the episode.
struct Cue {
  double Start = 0;
  double End = 0;
  std::string Text;
};

// Where burn-in finds its font: Dir is relative to the data directory.
struct Font {
  std::string Dir;
  std::string Family;
};

extern const base::ErrorId ErrNoFFmpeg;   // "未找到 ffmpeg，请安装并加入 PATH"
extern const base::ErrorId ErrNoFFprobe;  // "未找到 ffprobe"
extern const base::ErrorId ErrNoClips;    // "没有可合成的镜头"
extern const base::ErrorId ErrNoFont;     // "未找到中文字体，无法烧录字幕"

// Read-only after New and safe to share between tasks; copies share one font search.
class Kit {
 public:
  std::string DataDir;  // absolute; the root of every relative media path
  std::string FFmpeg;   // full path, empty when not found
  std::string FFprobe;  // full path, empty when not found

  bool HasFFmpeg() const { return !FFmpeg.empty(); }

  // The relative path (forward slashes) joined onto DataDir and cleaned; no containment check.
  std::string Abs(std::string_view rel) const;
  // Writes the file whole (through a temporary name), creating its folders.
  base::Error Write(std::string_view rel, std::string_view bytes) const;
  // True when the file exists and is not empty.
  bool Exists(std::string_view rel) const;
  // "data:<type>;base64,<padded base64 of the file>".
  base::Result<std::string> DataURI(std::string_view rel) const;

  // Container duration and whether any audio stream exists; ffprobe, else ffmpeg's banner.
  // A file is measured once: while it stays the same file (same inode, size and
  // modification time, also after the kit renamed it into place), later calls get what was measured.
  base::Result<ProbeInfo> Probe(const base::Token& tok, const std::string& path) const;
  // Fails unless ffprobe reads the file as a video of positive length ("视频文件不完整：…"),
  // so a file cut off by a full disk is never taken as a result. Without ffprobe: no check.
  base::Error WholeVideo(const base::Token& tok, const std::string& path) const;

  // Re-encodes one clip to the standard form at width x height. Paths are absolute.
  base::Error Normalize(const base::Token& tok, const std::string& in, const std::string& out, int width,
                        int height, const ClipOpts& opts) const;
  // Joins standard clips by stream copy. Paths are absolute.
  base::Error Concat(const base::Token& tok, const std::vector<std::string>& clips, const std::string& out) const;
  // A placeholder clip: a moving two-colour gradient (a flat colour when that fails) over a
  // quiet tone. The same inputs give the same bytes. Colours are "rrggbb" with or without "#".
  base::Error MockClip(const base::Token& tok, const std::string& out, int seconds, std::string_view color1,
                       std::string_view color2, int freqHz, int width, int height) const;

  // The CJK font for burn-in, searched and copied below DataDir once per process;
  // every later call returns the same outcome.
  base::Result<Font> SubtitleFont() const;
  // Burns the ASS script into the video and writes the metadata. in and out are absolute;
  // assPath and fontsDir are relative to DataDir (the run's working folder).
  base::Error Finish(const base::Token& tok, const std::string& in, const std::string& out,
                     const std::string& assPath, const std::string& fontsDir,
                     const std::map<std::string, std::string>& metadata) const;

  // Test seam: called with the path of every file that a tool actually probes. Set before
  // the kit is shared; copies share it.
  void SetProbeHookForTesting(std::function<void(const std::string& path)> hook) const;

 private:
  struct FontState;
  std::shared_ptr<FontState> font_ = makeFontState();
  static std::shared_ptr<FontState> makeFontState();
  struct ProbeMemo;
  std::shared_ptr<ProbeMemo> probes_ = makeProbeMemo();
  static std::shared_ptr<ProbeMemo> makeProbeMemo();
  base::Result<ProbeInfo> probeFile(const base::Token& tok, const std::string& path) const;
  friend void keepProbe(const Kit& kit, const std::string& path, const ProbeInfo& info);
  friend void forgetProbes(const Kit& kit, const std::string& path);
};

// Files what was measured of the file now at path (renamed there by the kit) as its probe.
void keepProbe(const Kit& kit, const std::string& path, const ProbeInfo& info);
// Drops what was measured of the file at path, which the kit is about to write or rename over.
void forgetProbes(const Kit& kit, const std::string& path);

// A kit over the data directory with ffmpeg and ffprobe found beside the executable
// (itself, its "ffmpeg" folder, that folder's "bin") or else on PATH.
Kit New(std::string dataDir);

// For the end of the process: kills the process group of every running child, starts no
// more (later calls end as cancelled), and waits up to limit for the calls that ran them
// to return with their temporary files removed. False when calls were still open at the
// limit.
bool EndChildren(std::chrono::milliseconds limit);

// Path parts joined with "/" and cleaned.
std::string Rel(std::initializer_list<std::string_view> parts);
// The lower-case extension of the URL's path when it is a known media type, else def.
std::string ExtFromURL(std::string_view url, std::string_view def);
// The media type of a lower-case extension with its dot; empty when unknown.
std::string_view MediaType(std::string_view ext);
// Frame size of an aspect: "1:1" 960x960, "16:9" 1280x720, anything else 720x1280.
std::pair<int, int> FrameSize(std::string_view aspect);

// SubRip text of the cues, numbered from 1.
std::string SRT(const std::vector<Cue>& cues);
// The ASS script: a dialogue style sized from the frame, the label for the whole duration
// (when both are set), then one event per cue with its text wrapped.
std::string ASS(const std::vector<Cue>& cues, int width, int height, std::string_view family,
                std::string_view label, double duration);

}  // namespace media
