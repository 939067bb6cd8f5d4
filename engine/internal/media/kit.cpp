// The kit record, tool discovery, paths, files, data URIs and frame sizes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/utf8.h"
#include "media/internal.h"

namespace media {

constexpr base::ErrorId ErrNoFFmpeg{"未找到 ffmpeg，请安装并加入 PATH"};
constexpr base::ErrorId ErrNoFFprobe{"未找到 ffprobe"};
constexpr base::ErrorId ErrNoClips{"没有可合成的镜头"};
constexpr base::ErrorId ErrNoFont{"未找到中文字体，无法烧录字幕"};

namespace {

namespace fs = std::filesystem;

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};
// MediaType compares these rows by exact text, so an extension must be listed in lower case and
// with its dot. The table also limits what ExtFromURL accepts, so a new row widens both lookups.
constexpr std::array<TypeRow, 8> kTypes{{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".mp4", "video/mp4"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
}};

#ifdef _WIN32
constexpr char kListSep = ';';
#else
constexpr char kListSep = ':';
#endif

// The status call follows symlinks: a link to a program passes and a link to a folder does not. An
// error while looking counts as no candidate and is not reported.
bool isFileCandidate(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The file check has to come first because X_OK on a folder means "may be entered", so a folder
// with the tool's name would pass access alone.
bool isExecutable(const fs::path& p) {
  return isFileCandidate(p) && ::access(p.c_str(), X_OK) == 0;
}

// Relies on the Linux /proc link to the running program. Where it can't be read the result is
// empty, and findTool then skips its first stage.
std::string executableDir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

// The text from the last "." of the last path element, lower-cased; empty without one.
std::string extOf(std::string_view path) {
  // Cutting to the last element first keeps dots in folder names out: "v1.2/noext" yields nothing,
  // while "a/PHOTO.JPG" yields ".jpg".
  auto slash = path.find_last_of('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return base::utf8::ToLowerASCII(last.substr(dot));
}


}  // namespace

std::string toolFileName(std::string_view name) {
#ifdef _WIN32
  return std::string(name) + ".exe";
#else
  return std::string(name);
#endif
}

// Returns the first hit: the three places beside the executable in order, then the search path
// from left to right. Beside the executable it is enough to be there and not be a folder; on the
// search path the file must also be executable. An empty string means not found.
std::string findTool(std::string_view name, std::string_view exeDir, std::string_view searchPath) {
  const std::string file = toolFileName(name);
  if (!exeDir.empty()) {
    const fs::path dir(exeDir);
    for (const auto& p : {dir / file, dir / "ffmpeg" / file, dir / "ffmpeg" / "bin" / file}) {
      if (isFileCandidate(p)) return p.string();
    }
  }
  while (!searchPath.empty()) {
    auto sep = searchPath.find(kListSep);
    auto entry = searchPath.substr(0, sep);
    // Taking the rest before looking at the entry lets the continue below move on. "/a::/b" gives
    // "/a", an empty entry, then "/b"; the last entry leaves an empty view, which ends the loop.
    searchPath = sep == std::string_view::npos ? std::string_view{} : searchPath.substr(sep + 1);
    // An empty entry would mean the current folder; a tool is never taken from there.
    if (entry.empty()) continue;
    fs::path p = fs::path(entry) / file;
    if (isExecutable(p)) {
      // A relative search path entry would stop working once a process runs in another folder, so
      // the hit is made absolute; if that fails, the path as found is returned.
      std::error_code ec;
      auto abs = fs::absolute(p, ec);
      return (ec ? p : abs).string();
    }
  }
  return {};
}

Kit New(std::string dataDir) {
  Kit k;
  // Burn-in runs inside DataDir, so every path made from it must stand on its own.
  std::error_code ec;
  // Making the path absolute is arithmetic on text and needs no existing folder. "data/" becomes
  // "<cwd>/data/", and the loop below takes the last slash off but leaves a bare "/" alone.
  auto abs = fs::absolute(dataDir, ec);
  k.DataDir = ec ? std::move(dataDir) : abs.lexically_normal().string();
  while (k.DataDir.size() > 1 && k.DataDir.back() == '/') k.DataDir.pop_back();
  const std::string exeDir = executableDir();
  const char* path = std::getenv("PATH");
  // An unset PATH gives a null pointer, which can't become a string_view, so it is passed as an
  // empty search path.
  k.FFmpeg = findTool("ffmpeg", exeDir, path ? path : "");
  k.FFprobe = findTool("ffprobe", exeDir, path ? path : "");
  return k;
}

std::string Kit::Abs(std::string_view rel) const {
  std::string joined = DataDir;
  if (!rel.empty()) {
    // Joined as text on purpose: the path operator "/" would let a rel starting with "/" replace
    // DataDir, while here "/x" still lands at DataDir/x.
    joined += '/';
    joined += rel;
  }
  std::string out = fs::path(joined).make_preferred().lexically_normal().string();
  while (out.size() > 1 && (out.back() == '/' || out.back() == fs::path::preferred_separator)) out.pop_back();
  return out;
}

std::string Rel(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return {};
  const bool rooted = joined.front() == '/';
  // These views point into joined, which must stay unchanged until out has been built.
  std::vector<std::string_view> keep;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto sep = rest.find('/');
    auto seg = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
    if (seg.empty() || seg == ".") continue;
    // A ".." removes the segment kept before it. With none to remove, a relative path keeps it and
    // a rooted one drops it: "a/../../b" gives "../b", "/../b" gives "/b".
    if (seg == "..") {
      if (!keep.empty() && keep.back() != "..") {
        keep.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    keep.push_back(seg);
  }
  // Parts that cancel out, such as "a/..", give "."; only when all parts are empty is the result
  // the empty string.
  if (keep.empty()) return rooted ? "/" : ".";
  std::string out;
  for (auto seg : keep) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

// Puts the marker before the extension, "/d/ep.mp4" to "/d/ep.part.mp4", so tools that choose a
// format by extension still see the real one.
std::string partPath(const std::string& out) {
  fs::path p(out);
  auto ext = p.extension().string();
  p.replace_extension();
  return p.string() + ".part" + ext;
}

base::Error Kit::Write(std::string_view rel, std::string_view bytes) const {
  const std::string abs = Abs(rel);
  // Dropped before the write, so no measurement of the old file outlives its bytes; a write that
  // then fails has lost it too.
  forgetProbes(*this, abs);
  return writeFile(abs, bytes);
}

base::Error writeFile(const std::string& abs, std::string_view bytes) {
  TRY(base::MakeParentDirs(abs));
  // A unique temporary name, renamed over the target: a reader never sees half a file
  // and a killed process never leaves one under the final name.
  static std::atomic<uint64_t> counter{0};
  // The temporary name lies in the target's folder because a rename can't cross file systems. The
  // process id separates processes and the counter separates calls within one.
  base::PartFile part(abs, abs + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter), 0644);
  TRY(part.Write(bytes));
  return part.Commit();
}

bool Kit::Exists(std::string_view rel) const {
  if (rel.empty()) return false;
  struct stat st {};
  if (::stat(Abs(rel).c_str(), &st) != 0) return false;
  // An empty file counts as missing, so callers don't take a zero-length result for a finished
  // one.
  return !S_ISDIR(st.st_mode) && st.st_size > 0;
}

std::string_view MediaType(std::string_view ext) {
  for (const auto& row : kTypes) {
    if (row.ext == ext) return row.type;
  }
  return {};
}

base::Result<std::string> Kit::DataURI(std::string_view rel) const {
  const std::string abs = Abs(rel);
  std::ifstream in(abs, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError(errno, fmt::format("open {}", abs)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail(base::ErrnoError(errno, fmt::format("read {}", abs)));
  // EVP_EncodeBlock takes and returns int. At this limit, 1610612733 bytes, the base64 text is
  // 2147483644 characters and still fits.
  if (data.size() > static_cast<size_t>(INT32_MAX / 4 * 3)) return base::Fail(base::Errorf("read {}: file too large", abs));

  std::string_view type = MediaType(extOf(rel));
  if (type.empty()) type = "application/octet-stream";
  std::string out = "data:";
  out += type;
  out += ";base64,";
  const size_t head = out.size();
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends; the second resize removes it. Two bytes reserve 4 + 1 and keep 4.
  out.resize(head + 4 * ((data.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + head),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(head + static_cast<size_t>(n));
  return out;
}

std::string ExtFromURL(std::string_view url, std::string_view def) {
  // The query and fragment go first, since they may hold dots and slashes of their own, as in
  // "?sig=a.b".
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string ext = extOf(url);
  if (!ext.empty() && !MediaType(ext).empty()) return ext;
  return std::string(def);
}

std::pair<int, int> FrameSize(std::string_view aspect) {
  if (aspect == "1:1") return {960, 960};
  if (aspect == "16:9") return {1280, 720};
  return {720, 1280};
}

}  // namespace media
