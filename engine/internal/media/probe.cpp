// Probing a media file for its duration and whether it has sound: ffprobe's JSON reply,
// or, without ffprobe, the input description that ffmpeg prints.

#include <sys/stat.h>

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "base/json.h"
#include "base/utf8.h"
#include "media/internal.h"

namespace media {
namespace {

const RE2& durationPattern() {
  static const RE2 re(R"(Duration:\s*(\d+):(\d{2}):(\d{2}(?:\.\d+)?))");
  return re;
}

const RE2& audioPattern() {
  static const RE2 re(R"((?m)^\s*Stream #\S+.*: Audio:)");
  return re;
}

// Decimal text as ffprobe prints it; anything else (such as "N/A") is 0.
double parseSeconds(std::string_view s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

base::Result<ProbeInfo> fromJSON(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  ProbeInfo info;
  const nlohmann::json& j = *doc;
  if (!j.is_object()) return info;
  if (auto f = j.find("format"); f != j.end() && f->is_object()) {
    if (auto d = f->find("duration"); d != f->end()) {
      if (d->is_string()) {
        info.Duration = parseSeconds(d->get_ref<const std::string&>());
      } else if (d->is_number()) {
        info.Duration = d->get<double>();
      }
    }
  }
  if (auto s = j.find("streams"); s != j.end() && s->is_array()) {
    for (const auto& st : *s) {
      if (!st.is_object()) continue;
      auto t = st.find("codec_type");
      if (t != st.end() && t->is_string() && t->get_ref<const std::string&>() == "audio") info.HasAudio = true;
    }
  }
  return info;
}

// Enough for the files of many episodes' assemblies; the oldest go first.
constexpr size_t kMemoMax = 4096;

}  // namespace

struct Kit::ProbeMemo {
  // Names one file's contents: its path and what changes with every new file or rewrite
  // there. The change time is in it because a copy may keep the size and set the
  // modification time back (cp --preserve), and a file system with whole-second times may
  // give a same-size retake the inode of the take before; nothing sets the change time.
  // A rename keeps all but the path, so the kit files a renamed output again.
  struct FileKey {
    std::string tool;  // what measured it: a copy of the kit with other tools measures anew
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    auto operator<=>(const FileKey&) const = default;
  };
  static std::optional<FileKey> KeyOf(const Kit& kit, const std::string& path) {
    const std::string& tool = kit.FFprobe.empty() ? kit.FFmpeg : kit.FFprobe;
    if (tool.empty()) return std::nullopt;  // a kit without tools measures nothing
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileKey{tool,
                   path,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
  }

  std::mutex mu;
  std::map<FileKey, ProbeInfo> known;  // guarded by mu
  std::deque<FileKey> order;           // guarded by mu; oldest first
  std::function<void(const std::string&)> hook;

  std::optional<ProbeInfo> Find(const FileKey& k) {
    std::lock_guard g(mu);
    auto it = known.find(k);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
  // Every measurement of path goes: the file there is being written or renamed over.
  void Forget(const std::string& path) {
    std::lock_guard g(mu);
    std::erase_if(known, [&](const auto& kv) { return kv.first.path == path; });
    std::erase_if(order, [&](const FileKey& k) { return k.path == path; });
  }
  void Keep(const FileKey& k, const ProbeInfo& info) {
    std::lock_guard g(mu);
    auto [it, added] = known.insert_or_assign(k, info);
    if (!added) return;
    order.push_back(k);
    while (order.size() > kMemoMax) {
      known.erase(order.front());
      order.pop_front();
    }
  }
};

std::shared_ptr<Kit::ProbeMemo> Kit::makeProbeMemo() { return std::make_shared<ProbeMemo>(); }

void Kit::SetProbeHookForTesting(std::function<void(const std::string& path)> hook) const {
  probes_->hook = std::move(hook);
}

void forgetProbes(const Kit& kit, const std::string& path) { kit.probes_->Forget(path); }

void keepProbe(const Kit& kit, const std::string& path, const ProbeInfo& info) {
  if (auto k = Kit::ProbeMemo::KeyOf(kit, path)) kit.probes_->Keep(*k, info);
}

base::Result<ProbeInfo> Kit::Probe(const base::Token& tok, const std::string& path) const {
  const auto key = ProbeMemo::KeyOf(*this, path);
  if (key && !tok.Done()) {
    if (auto info = probes_->Find(*key)) return *info;
  }
  auto info = probeFile(tok, path);
  // Kept only when the file was the same one all along (no writer was still at it).
  if (info && key && ProbeMemo::KeyOf(*this, path) == key) probes_->Keep(*key, *info);
  return info;
}

base::Result<ProbeInfo> Kit::probeFile(const base::Token& tok, const std::string& path) const {
  if (probes_->hook) probes_->hook(path);
  if (!FFprobe.empty()) {
    std::string out;
    RunResult r = spawnWait(tok, "", FFprobe,
                            {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "json", path},
                            &out);
    if (r.err) return base::Fail(base::Wrap(r.err, "{}: {}", toolName(FFprobe)));
    return fromJSON(out);
  }
  if (FFmpeg.empty()) return base::Fail(ErrNoFFprobe);

  // ffmpeg without an output describes the input and fails; the status says nothing.
  RunResult r = spawnWait(tok, "", FFmpeg, {"-hide_banner", "-i", path}, nullptr);
  if (r.err && !r.exited) return base::Fail(base::Wrap(r.err, "{}: {}", toolName(FFmpeg)));
  const std::string& text = r.stderrText;
  if (text.find("Stream #") == std::string::npos) {
    return base::Fail(base::Errorf("ffmpeg probe {}: {}", toolName(path),
                                   base::utf8::TailBytes(base::utf8::TrimSpace(text), 300)));
  }
  ProbeInfo info;
  std::string h, m, s;
  if (RE2::PartialMatch(text, durationPattern(), &h, &m, &s)) {
    info.Duration = parseSeconds(h) * 3600 + parseSeconds(m) * 60 + parseSeconds(s);
  }
  info.HasAudio = RE2::PartialMatch(text, audioPattern());
  return info;
}

}  // namespace media
