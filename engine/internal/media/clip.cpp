// Standardising clips (size, rate, codecs, trims, fades, loudness), joining them by
// stream copy, and the synthetic clips of mock mode. Every output is written under a
// temporary name and renamed on success.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>

#include "base/num.h"
#include "base/scope.h"
#include "media/internal.h"

namespace media {
namespace {

std::string f3(double v) { return fmt::format("{:.3f}", v); }

// Strips one leading "#" and accepts six hex digits only, so a colour can never reach
// into the filter graph.
base::Result<std::string> hexColor(std::string_view c) {
  if (!c.empty() && c.front() == '#') c.remove_prefix(1);
  bool ok = c.size() == 6 && std::all_of(c.begin(), c.end(), [](char ch) {
              return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
            });
  if (!ok) return base::Fail(base::Errorf("mock clip: colour {:?} is not rrggbb", std::string(c)));
  return std::string(c);
}

// WholeVideo's check with what it measured; none without ffprobe, which means no check.
base::Result<std::optional<ProbeInfo>> measureWhole(const Kit& kit, const base::Token& tok, const std::string& path) {
  if (kit.FFprobe.empty()) return std::optional<ProbeInfo>{};
  auto info = kit.Probe(tok, path);
  if (!info) {
    return base::Fail(base::IsCancellation(info.error()) ? info.error()
                                                         : base::Wrap(info.error(), "视频文件不完整：{}"));
  }
  if (info->Duration <= 0) return base::Fail(base::New("视频文件不完整：时长为 0"));
  return std::optional<ProbeInfo>{*info};
}

}  // namespace

base::Error Kit::WholeVideo(const base::Token& tok, const std::string& path) const {
  auto checked = measureWhole(*this, tok, path);
  return checked ? base::Error{} : checked.error();
}

base::Error runToFile(const Kit& kit, const base::Token& tok, const std::string& dir,
                      const std::vector<std::string>& args, const std::string& tmp, const std::string& out) {
  ToolCall call;  // outlives the temporary file, so EndChildren waits for its removal
  if (call.Refused()) return base::ErrCanceled;
  base::PartFile part(out, tmp);
  TRY(runIn(kit, tok, dir, kit.FFmpeg, args));
  // ffmpeg exits 0 when the disk fills while it writes the trailer; a cut-off file is no result.
  std::optional<ProbeInfo> measured = TRY(measureWhole(kit, tok, tmp));
  forgetProbes(kit, out);
  TRY(part.Commit());
  // The rename keeps the file: what the check measured is the output's probe.
  if (measured) keepProbe(kit, out, *measured);
  return {};
}

double clampF(double value, double low, double high) { return std::max(low, std::min(value, high)); }

std::vector<std::string> normalizeArgs(const std::string& in, const std::string& out, int width, int height,
                                       bool hasAudio, double duration, const ClipOpts& opts) {
  double fadeIn = std::max(0.0, opts.FadeIn);
  double fadeOut = std::max(0.0, opts.FadeOut);
  double start = 0;
  double length = 0;  // 0: unknown, no output length
  if (duration > 0) {
    start = clampF(opts.TrimIn, 0, std::max(0.0, duration - 0.5));
    double endCut = clampF(opts.TrimOut, 0, std::max(0.0, duration - 0.5 - start));
    length = duration - start - endCut;
    if (fadeIn + fadeOut > 0.8 * length) {
      double k = 0.8 * length / (fadeIn + fadeOut);
      fadeIn *= k;
      fadeOut *= k;
    }
  } else {
    start = std::max(0.0, opts.TrimIn);
    fadeOut = 0;
  }

  std::string video = fmt::format(
      "scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=24,"
      "format=yuv420p",
      width, height, width, height);
  if (fadeIn > 0) video += ",fade=t=in:st=0:d=" + f3(fadeIn);
  if (fadeOut > 0) video += ",fade=t=out:st=" + f3(length - fadeOut) + ":d=" + f3(fadeOut);

  std::string audio;
  if (hasAudio && opts.Loudness) audio = "loudnorm=I=-16:TP=-1.5:LRA=11,";
  audio += "afade=t=in:st=0:d=" + f3(std::max(0.04, fadeIn));
  if (length > 0) {
    double a = std::max(0.04, fadeOut);
    audio += ",afade=t=out:st=" + f3(std::max(0.0, length - a)) + ":d=" + f3(a);
  }

  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
  if (start > 0) args.insert(args.end(), {"-ss", f3(start)});
  args.insert(args.end(), {"-i", in});
  if (!hasAudio) args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100"});
  if (length > 0) args.insert(args.end(), {"-t", f3(length)});
  args.insert(args.end(), {"-vf", video, "-af", audio, "-map", "0:v:0"});
  if (hasAudio) {
    args.insert(args.end(), {"-map", "0:a:0"});
  } else {
    args.insert(args.end(), {"-map", "1:a:0", "-shortest"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac", "-ar", "44100",
                           "-ac", "2", "-b:a", "128k", "-movflags", "+faststart", out});
  return args;
}

base::Error Kit::Normalize(const base::Token& tok, const std::string& in, const std::string& out, int width,
                           int height, const ClipOpts& opts) const {
  // A failed probe standardises the clip as of unknown length and without sound; a
  // cancelled one stops here.
  auto probed = Probe(tok, in);
  if (!probed && base::IsCancellation(probed.error())) return probed.error();
  ProbeInfo info = probed.value_or(ProbeInfo{});
  TRY(base::MakeParentDirs(out));
  const std::string tmp = partPath(out);
  return runToFile(*this, tok, "", normalizeArgs(in, tmp, width, height, info.HasAudio, info.Duration, opts), tmp,
                   out);
}

std::string concatList(const std::vector<std::string>& clips) {
  std::string text;
  for (const auto& clip : clips) {
    text += "file '";
    for (char c : clip) {
      if (c == '\\') {
        text += '/';
      } else if (c == '\'') {
        text += "'\\''";
      } else {
        text += c;
      }
    }
    text += "'\n";
  }
  return text;
}

base::Error Kit::Concat(const base::Token& tok, const std::vector<std::string>& clips, const std::string& out) const {
  if (clips.empty()) return ErrNoClips;
  for (const auto& clip : clips) {
    // A line break would end the list entry and start a directive of its own.
    if (clip.find_first_of("\r\n") != std::string::npos) return base::Errorf("concat: line break in path {:?}", clip);
  }
  TRY(base::MakeParentDirs(out));
  const std::string list = out + ".list.txt";
  if (auto err = writeFile(list, concatList(clips))) return err;
  DEFER(::unlink(list.c_str()));
  const std::string tmp = partPath(out);
  return runToFile(*this, tok, "",
                   {"-y", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list, "-c", "copy",
                    "-movflags", "+faststart", tmp},
                   tmp, out);
}

std::vector<std::string> mockClipArgs(const std::string& out, int seconds, std::string_view color1,
                                      std::string_view color2, int freqHz, int width, int height, bool flat) {
  std::string picture;
  if (flat) {
    picture = fmt::format("color=c=0x{}:s={}x{}:r=24:d={}", color1, width, height, seconds);
  } else {
    // gradients places its colours at random unless seeded; the seed comes from the
    // clip's own inputs so the same inputs give the same file.
    const uint64_t seed =
        base::HashFnv1a64(fmt::format("{}|{}|{}|{}|{}|{}", seconds, color1, color2, freqHz, width, height)) %
        0xFFFFFFFFull;
    picture = fmt::format("gradients=s={}x{}:r=24:d={}:c0=0x{}:c1=0x{}:speed=0.02:seed={}", width, height, seconds,
                          color1, color2, seed);
  }
  std::string tone = fmt::format("sine=frequency={}:sample_rate=44100:duration={}", freqHz, seconds);
  return {"-y",       "-hide_banner", "-loglevel", "error",   "-f",       "lavfi",     "-i",
          picture,    "-f",           "lavfi",     "-i",      tone,       "-af",       "volume=0.04",
          "-c:v",     "libx264",      "-preset",   "ultrafast", "-crf",   "30",        "-pix_fmt",
          "yuv420p",  "-c:a",         "aac",       "-b:a",    "64k",      "-shortest", "-movflags",
          "+faststart", out};
}

base::Error Kit::MockClip(const base::Token& tok, const std::string& out, int seconds, std::string_view color1,
                          std::string_view color2, int freqHz, int width, int height) const {
  // Both sources read a length of 0 as endless.
  if (seconds < 1) return base::Errorf("mock clip: length {} s is not positive", seconds);
  auto c1 = TRY(hexColor(color1));
  auto c2 = TRY(hexColor(color2));
  if (!HasFFmpeg()) return ErrNoFFmpeg;
  TRY(base::MakeParentDirs(out));
  const std::string tmp = partPath(out);
  auto err = runToFile(*this, tok, "", mockClipArgs(tmp, seconds, c1, c2, freqHz, width, height, false), tmp, out);
  if (!err) return {};
  // The flat fallback is for a refused gradient source, not for a cancelled run.
  if (base::IsCancellation(err) || tok.Done()) return err;
  return runToFile(*this, tok, "", mockClipArgs(tmp, seconds, c1, c2, freqHz, width, height, true), tmp, out);
}

}  // namespace media
