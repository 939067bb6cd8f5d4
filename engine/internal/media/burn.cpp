// Burn-in: the once-only CJK font search (the font is copied below the data directory so
// ffmpeg is pointed at a folder it can read), filter path escaping and the final encode.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/once.h"
#include "base/scope.h"
#include "media/internal.h"

namespace media {

struct Kit::FontState {
  base::Once once;
  base::Result<Font> outcome = base::Fail(ErrNoFont);
};

std::shared_ptr<Kit::FontState> Kit::makeFontState() { return std::make_shared<FontState>(); }

namespace {

// Backslash before each special character; whitespace too, which ffmpeg trims otherwise.
std::string escapeChars(std::string_view s, std::string_view special) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (special.find(c) != std::string_view::npos || c == ' ' || c == '\t' || c == '\n' || c == '\r') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

const std::vector<FontCandidate> kFontCandidates{
    {"msyh.ttc", "Microsoft YaHei"},
    {"simhei.ttf", "SimHei"},
    {"Deng.ttf", "DengXian"},
    {"simsun.ttc", "SimSun"},
    {"/System/Library/Fonts/PingFang.ttc", "PingFang SC"},
    {"/System/Library/Fonts/STHeiti Medium.ttc", "Heiti SC"},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "Noto Sans CJK SC"},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc", "Noto Sans CJK SC"},
    {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "WenQuanYi Micro Hei"},
};

std::string filterPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // The filter's option parser splits on ":" and "=", then the graph parser on "[],;";
  // both take "\" and "'" as escapes, so the value is escaped once for each.
  return escapeChars(escapeChars(p, "\\':="), "\\'[],;");
}

std::vector<std::string> finishArgs(const std::string& in, const std::string& out, const std::string& assPath,
                                    const std::string& fontsDir, const std::map<std::string, std::string>& metadata) {
  std::vector<std::string> args{"-y",      "-hide_banner", "-loglevel", "error",    "-i",   in,
                                "-vf",     "subtitles=" + filterPath(assPath) + ":fontsdir=" + filterPath(fontsDir),
                                "-c:v",    "libx264",      "-preset",   "veryfast", "-crf", "20",
                                "-c:a",    "copy"};
  for (const auto& [k, v] : metadata) args.insert(args.end(), {"-metadata", k + "=" + v});
  args.insert(args.end(), {"-movflags", "+faststart", out});
  return args;
}

std::string fontSource(std::string_view file) {
  if (file.starts_with('/') || std::filesystem::path(file).is_absolute()) return std::string(file);
  const char* win = std::getenv("WINDIR");
  std::string dir = win && *win ? win : "C:\\Windows";
  return (std::filesystem::path(dir) / "Fonts" / std::string(file)).string();
}

base::Error copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::ErrnoError(errno, fmt::format("open {}", src));
  DEFER(::close(in));
  TRY(base::MakeParentDirs(dst));
  base::PartFile part(dst);
  TRY(part.Open());
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError(errno, fmt::format("read {}", src));
    if (n == 0) break;
    TRY(part.Write(std::string_view(buf, static_cast<size_t>(n))));
  }
  return part.Commit();
}

base::Result<Font> searchFont(const Kit& kit, std::span<const FontCandidate> candidates) {
  for (const auto& c : candidates) {
    const std::string src = fontSource(c.File);
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) continue;
    const std::string rel = Rel({"fonts", toolName(src)});
    if (kit.Exists(rel) || !copyFile(src, kit.Abs(rel))) return Font{"fonts", std::string(c.Family)};
  }
  return base::Fail(ErrNoFont);
}

base::Result<Font> Kit::SubtitleFont() const {
  font_->once.Call([&] { font_->outcome = searchFont(*this, kFontCandidates); });
  return font_->outcome;
}

base::Error Kit::Finish(const base::Token& tok, const std::string& in, const std::string& out,
                        const std::string& assPath, const std::string& fontsDir,
                        const std::map<std::string, std::string>& metadata) const {
  TRY(base::MakeParentDirs(out));
  const std::string tmp = partPath(out);
  // Relative filter paths keep drive letters and the data directory's own name out of the
  // filter argument, so the burn-in runs in DataDir.
  return runToFile(*this, tok, DataDir, finishArgs(in, tmp, assPath, fontsDir, metadata), tmp, out);
}

}  // namespace media
