#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/scope.h"
#include "base/utf8.h"
#include "net/client.h"
#include "orvane/orvane.h"

namespace orvane {

namespace {

base::Error sysError(std::string_view op, const std::string& path, int errnum) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errnum));
}

// Creates dir and its missing parents with mode 0755.
base::Error mkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir.string(), ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(mkdirAll(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", dir.string(), errno);
  return {};
}

bool webAddress(std::string_view url) {
  std::string lower = base::utf8::ToLowerASCII(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The ".part" file, created at the first byte so that a refused download leaves none.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  ~PartFile() { Discard(); }

  base::Error Open() {
    if (fd_ >= 0) return {};
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return sysError("open", path_, errno);
    return {};
  }
  base::Error Write(std::string_view data) {
    TRY(Open());
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Closes the file and keeps it; a failed close is reported (buffered data may be lost).
  base::Error Close() {
    TRY(Open());
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return sysError("close", path_, errno);
    return {};
  }
  // Closes and removes the file, whatever state it is in.
  void Discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

base::Error Client::Download(const base::Token& tok, std::string_view url, const std::string& dest) {
  std::filesystem::path target(dest);
  TRY(mkdirAll(target.parent_path()));
  // Result addresses come from upstream documents: never read local files or other schemes.
  if (!webAddress(url)) return base::Wrap(net::ErrUnsupportedScheme, "download {}: {}", Truncate(url, 120));

  PartFile part(dest + ".part");
  bool keep = false;
  DEFER(if (!keep) part.Discard(););

  net::ClientRequest req;
  req.Method = "GET";
  req.URL = std::string(url);
  req.Token = tok;
  // The body streams into the ".part" file; a refused reply's file is discarded below.
  req.BodySink = [&](std::string_view chunk) { return part.Write(chunk); };
  auto resp = dl_->Do(req);
  if (!resp) return resp.error();
  int status = resp->Status;
  if (status >= 400) return base::Errorf("download {}: HTTP {}", Truncate(url, 120), status);

  TRY(part.Close());
  if (::rename(part.Path().c_str(), dest.c_str()) != 0) return sysError("rename", part.Path(), errno);
  keep = true;
  return {};
}

}  // namespace orvane
