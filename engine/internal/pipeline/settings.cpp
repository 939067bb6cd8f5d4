#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/utf8.h"
#include "orvane/orvane.h"
#include "pipeline/job.h"
#include "script/llm.h"
#include "script/mock.h"
#include "store/store.h"

namespace pipeline {

namespace {

// Sealed values carry this mark, so a sealed key that cannot be opened is never taken
// for a clear-text key of an older installation.
constexpr std::string_view kSealedMark = "sealed:";
constexpr size_t kSecretBytes = 32;
// The file holds the secret's bytes as hexadecimal digits, nothing else.
constexpr size_t kSecretFileLength = 2 * kSecretBytes;

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// What reading the secret file found.
struct secretFile {
  enum { ok, missing, malformed, unreadable } state = ok;
  std::string secret;  // ok
  std::string why;     // otherwise
};

bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Why nothing is at path though something is there: a link to a name that does not exist.
std::optional<std::string> danglingLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  std::string to = std::filesystem::read_symlink(path, ec).string();
  return fmt::format("是指向 {} 的链接，那里没有文件", ec ? std::string("?") : to);
}

secretFile readSecret(const std::string& path) {
  // Not blocking: a pipe in its place would never be written.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e != ENOENT) return {secretFile::unreadable, {}, base::ErrnoText(e)};
    if (auto link = danglingLink(path)) return {secretFile::unreadable, {}, *link};
    return {secretFile::missing, {}, base::ErrnoText(e)};
  }
  DEFER(::close(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {secretFile::unreadable, {}, base::ErrnoText(errno)};
  if (S_ISDIR(st.st_mode)) return {secretFile::unreadable, {}, "是一个目录，不是文件"};
  if (!S_ISREG(st.st_mode)) return {secretFile::unreadable, {}, "不是普通文件"};
  if ((st.st_mode & 077) != 0) {
    // Others may read it: from now on only its owner can.
    if (::fchmod(fd, 0600) != 0) {
      return {secretFile::unreadable, {}, fmt::format("其他用户可以读取（权限 {:04o}），且无法改为 0600：{}",
                                                      st.st_mode & 07777, base::ErrnoText(errno))};
    }
    base::Logf("[engine] secret file {} was open to other users (mode {:04o}); made 0600", path, st.st_mode & 07777);
  }
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {secretFile::unreadable, {}, base::ErrnoText(errno)};
    if (n == 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  s = std::string(base::utf8::TrimSpace(s));
  // Anything else is a file cut short, zeroed by a crash or written by something else:
  // sealing under it would lock out what the real secret sealed, or seal under a guessable key.
  if (s.size() != kSecretFileLength) {
    return {secretFile::malformed, {}, fmt::format("{} bytes, not {}", s.size(), kSecretFileLength)};
  }
  if (!hexDigits(s)) return {secretFile::malformed, {}, fmt::format("{} bytes, not all hexadecimal digits", s.size())};
  return {secretFile::ok, std::move(s), {}};
}

base::Error unreadableSecret(const std::string& path, std::string_view why) {
  return base::Errorf("无法读取密钥文件 {}：{}", path, why);
}

// Moves a malformed secret file out of the way under a name of its own beside it (never
// over another file), so that what it holds is kept.
base::Result<std::string> setAside(const std::string& path) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 100; ++i) {
    std::string aside = i == 0 ? fmt::format("{}.bad-{}", path, now) : fmt::format("{}.bad-{}-{}", path, now, i);
    if (::link(path.c_str(), aside.c_str()) == 0) {
      ::unlink(path.c_str());  // the bytes live on under aside
      return aside;
    }
    if (errno != EEXIST) return base::Fail(base::Errorf("set aside {}: {}", path, base::ErrnoText(errno)));
  }
  return base::Fail(base::Errorf("set aside {}: no free name", path));
}

// Writes a new secret whole under a temporary name, syncs it and only then links it into
// place, so no reader ever finds a part of one; when another got there first, theirs wins.
base::Result<std::string> createSecret(const std::string& path) {
  TRY(base::MakeParentDirs(path));
  std::string secret = hex(TRY(base::RandomBytes(kSecretBytes)));
  std::string tmp = path + ".new-" + hex(TRY(base::RandomBytes(6)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("create {}: {}", tmp, base::ErrnoText(errno)));
  DEFER(::unlink(tmp.c_str()));
  bool ok = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return base::Fail(base::Errorf("write {}: failed", tmp));
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (e != EEXIST) return base::Fail(base::Errorf("create {}: {}", path, base::ErrnoText(e)));
    secretFile theirs = readSecret(path);
    if (theirs.state != secretFile::ok) return base::Fail(unreadableSecret(path, theirs.why));
    return theirs.secret;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);  // the new name outlives a crash too
    ::close(d);
  }
  return secret;
}

nlohmann::json laneMap(const Lanes& lanes, bool parentedOnly) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& l : lanes.All()) {
    if (parentedOnly && l->Cap() == 0) continue;
    out[l->Key()] = l->Limit();
  }
  return out;
}

}  // namespace

std::string Engine::SecretPath(const config::Config& cfg) { return cfg.DataDir + "/kestrun.secret"; }

base::Result<base::Sealer> Engine::sealer(bool create) {
  {
    std::lock_guard g(kmu_);
    if (sealer_) return *sealer_;
  }
  // One task at a time does the file work, outside kmu_; the file itself is never deleted.
  std::lock_guard file(secretMu_);
  {
    std::lock_guard g(kmu_);
    if (sealer_) return *sealer_;
  }
  std::string path = SecretPath(cfg_);
  secretFile f = readSecret(path);
  switch (f.state) {
    case secretFile::ok:
      break;
    case secretFile::unreadable:
      // Perhaps only for now (no descriptors left, a folder in its place): what was sealed
      // under it opens again once it reads.
      return base::Fail(unreadableSecret(path, f.why));
    case secretFile::missing:
    case secretFile::malformed:
      if (!create) return base::Fail(base::Errorf("secret {}: {}", path, f.why));
      if (f.state == secretFile::malformed) {
        std::string aside = TRY(setAside(path));
        base::Logf("[engine] secret file {} was malformed ({}); kept as {}, making a new one", path, f.why, aside);
      }
      f.secret = TRY(createSecret(path));
      break;
  }
  std::lock_guard g(kmu_);
  if (!sealer_) sealer_.emplace(f.secret);
  return *sealer_;
}

void Engine::loadCredentials() {
  std::string stored = st_->Setting("api_key");
  if (!stored.starts_with(kSealedMark) && !cfg_.SaaS()) {
    // Said at start-up rather than first at a save: a folder or a broken link in the file's
    // place refuses every save until it is cleared away. (A sealed key says it below.)
    std::string path = SecretPath(cfg_);
    if (secretFile f = readSecret(path); f.state == secretFile::unreadable) {
      base::Logf("[engine] {}", unreadableSecret(path, f.why).Message());
    }
  }
  if (stored.empty()) return;
  std::string key = stored;  // clear text from an earlier installation; sealed at the next save
  if (stored.starts_with(kSealedMark)) {
    auto s = sealer(false);
    auto opened = s ? s->Open(std::string_view(stored).substr(kSealedMark.size())) : base::Fail(s.error());
    if (!opened) {
      // Counts as no key: a sealed text must never reach the gateway as a key.
      base::Logf("[engine] stored gateway key cannot be opened, ignoring it: {}", opened.error());
      return;
    }
    key = *opened;
  }
  ai_->SetCredentials(st_->Setting("base_url"), key);
}

base::Error Engine::Configure(std::string_view baseURL, std::string_view apiKey) {
  std::string addr = baseURL.empty() ? cfg_.BaseURL : std::string(baseURL);
  // Sealed first: a key that cannot be kept sealed changes nothing at all.
  std::string stored;
  if (!apiKey.empty()) {
    auto s = sealer(true);
    if (!s) {
      base::Error err = base::Wrap(s.error(), "API Key 未保存：{}");
      base::Logf("[engine] {}", err.Message());
      return err;
    }
    stored = std::string(kSealedMark) + TRY(s->Seal(apiKey));
  }
  ai_->SetCredentials(addr, apiKey);
  base::Error err = st_->SetSetting("base_url", addr);
  base::Error kerr = st_->SetSetting("api_key", stored);
  return err ? err : kerr;
}

catalog::Routing Engine::Routing() const { return catalog::Merge(st_->Setting("routing")); }

base::Error Engine::SetRouting(const catalog::Routing& r) {
  std::string text = TRY(base::json::Encode(r));
  return st_->SetSetting("routing", text);
}

catalog::Routing Engine::RoutingFor(std::string_view owner) const {
  if (perUser(owner)) {
    std::string own = st_->Setting("routing:" + std::string(owner));
    if (!own.empty()) return catalog::Merge(own);
  }
  return Routing();
}

base::Error Engine::SetRoutingFor(std::string_view owner, const catalog::Routing& r) {
  if (!perUser(owner)) return SetRouting(r);
  std::string text = TRY(base::json::Encode(r));
  return st_->SetSetting("routing:" + std::string(owner), text);
}

base::Error Engine::ResetRoutingFor(std::string_view owner) {
  return st_->SetSetting(perUser(owner) ? "routing:" + std::string(owner) : std::string("routing"), "");
}

Lanes Engine::LanesFor(std::string_view owner) {
  if (!perUser(owner)) return lanes_;
  {
    std::lock_guard g(lmu_);
    if (auto it = ulanes_.find(owner); it != ulanes_.end()) return it->second;
  }
  // Made outside the lock, which guards the map alone (the overrides are a store read). Two
  // callers making an owner's lanes at once keep the first set: every run shares one.
  Lanes l = userLanes(lanes_);
  if (auto doc = base::json::Parse(st_->Setting("lanes:" + std::string(owner))); doc && doc->is_object()) {
    for (const auto& [k, v] : doc->items()) {
      auto lane = l.ByKey(k);
      if (!lane || lane->Cap() == 0 || !v.is_number()) continue;
      int64_t n = v.is_number_integer() ? v.get<int64_t>() : static_cast<int64_t>(v.get<double>());
      lane->SetLimit(std::min(n, lane->Cap()));
    }
  }
  std::lock_guard g(lmu_);
  return ulanes_.try_emplace(std::string(owner), std::move(l)).first->second;
}

base::Error Engine::SetLaneLimit(std::string_view key, int64_t n) {
  auto lane = lanes_.ByKey(key);
  if (!lane) return base::Errorf("未知通道 {}", key);
  if (n < 1 || n > 64) return base::New("并发数需在 1-64 之间");
  lane->SetLimit(n);
  return st_->SetSetting("lanes", laneMap(lanes_, false).dump());
}

base::Error Engine::SetLaneLimitFor(std::string_view owner, std::string_view key, int64_t n) {
  if (!perUser(owner)) return SetLaneLimit(key, n);
  Lanes l = LanesFor(owner);
  auto lane = l.ByKey(key);
  if (!lane) return base::Errorf("未知通道 {}", key);
  int64_t cap = lane->Cap();
  if (cap == 0) return base::New("该通道由服务器统一调度（孵化槽跟随项目并发）");
  if (n < 1 || n > cap) return base::Errorf("并发数需在 1-{} 之间", cap);
  lane->SetLimit(n);
  return st_->SetSetting("lanes:" + std::string(owner), laneMap(l, true).dump());
}

void Engine::SetKeyResolver(KeyResolver fn) {
  std::lock_guard g(kmu_);
  keys_ = std::move(fn);
}

base::Result<std::shared_ptr<orvane::Client>> Engine::ClientFor(std::string_view owner) {
  KeyResolver keys;
  {
    std::lock_guard g(kmu_);
    keys = keys_;
  }
  if (!keys) return ai_;
  std::string key = TRY(keys(owner));
  std::lock_guard g(cmu_);
  auto it = clients_.find(owner);
  if (it != clients_.end() && it->second.key == key) return it->second.c;
  auto c = orvane::New(cfg_.BaseURL, key);
  c->SetRPM(static_cast<int>(cfg_.RPM));
  c->SetPaidGate(paidGate());
  clients_.insert_or_assign(std::string(owner), ownedClient{key, c});
  return c;
}

bool Engine::Live() const {
  bool resolver;
  {
    std::lock_guard g(kmu_);
    resolver = static_cast<bool>(keys_);
  }
  if (cfg_.ForceMock) return false;
  return resolver || ai_->Configured();
}

std::shared_ptr<const script::Writer> Engine::writerFor(std::shared_ptr<orvane::Client> ai, std::string owner,
                                                        bool live, std::optional<base::Token> sent) {
  if (!live) {
    auto mock = std::make_shared<script::MockWriter>(cfg_.MockSpeed);
    mock->Hold = cfg_.MockHold;
    return mock;
  }
  // The writer reads the owner's routing afresh on every call; the engine outlives its runs.
  auto w = std::make_shared<script::LLMWriter>(std::move(ai),
                                               [this, owner = std::move(owner)] { return RoutingFor(owner); });
  w->Sent = std::move(sent);
  return w;
}

base::Result<store::Hit> Engine::AnalyzeHit(const base::Token& tok, std::string_view owner, const std::string& text) {
  auto ai = TRY(ClientFor(owner));
  bool live = !cfg_.ForceMock && ai->Configured();
  auto w = writerFor(ai, std::string(owner), live);
  // A live analysis is paid: the store stays open from before its chat until the hit is stored.
  StoreHold hold;
  if (live) hold = TRY(HoldStore(HoldFor::Send));
  script::Reply<store::Hit> rep;
  TRY(LanesFor(owner).LLM->Run(tok, [&] {
    rep = w->AnalyzeHit(tok, text);
    return rep.err;
  }));
  store::Hit h = std::move(rep.value);
  h.ID = NewID("hit");
  h.Owner = std::string(owner);
  auto put = st_->PutHit(std::move(h));
  if (put.err) return base::Fail(put.err);
  return put.value;
}

}  // namespace pipeline
