/*
 * Wraps POSIX file calls so that failures come back as Error values built from errno. Shortages of
 * descriptors or memory also carry ErrNoResources as their cause, which callers test by identity.
 * PartFile goes from Open and Write to Commit, or to Discard, and done_ records that one of these
 * last two settled the temporary file.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace base {

namespace {
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

Error WaitWhileExists(const Token& tok, const std::string& path) {
  if (path.empty()) return {};
  // A failing stat for any reason ends the wait, not just a missing file.
  for (struct stat st {}; ::stat(path.c_str(), &st) == 0;) TRY(tok.Sleep(std::chrono::milliseconds(20)));
  return {};
}

std::string ErrnoText(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

constexpr ErrorId ErrNoResources{"系统资源不足（文件描述符或内存已耗尽）"};

bool ResourceErrno(int errnum) { return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM; }

bool OutOfResources(const Error& err) { return err && err.Is(ErrNoResources); }

Error ErrnoError(int errnum, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, ErrnoText(errnum));
  if (ResourceErrno(errnum)) return Error::Wrapped(std::move(text), ErrNoResources);
  return New(std::move(text));
}

Error NoteResources(const Error& err) {
  // The prefix test keeps the words from being added twice when an error passes through here
  // again.
  if (!OutOfResources(err) || err.Message().starts_with(ErrNoResources.Message())) return err;
  return Error::Wrapped(fmt::format("{}：{}", ErrNoResources.Message(), err.Message()), err);
}

Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir {}: not a directory", dir);
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  // The root is its own parent, so the inequality ends the recursion. For "a/b/" the parent is
  // "a/b", and the later mkdir then meets EEXIST, which is accepted.
  if (!parent.empty() && parent != dir) TRY(MakeDirs(parent));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Another writer may have made it meanwhile; something else in the way is a failure.
    if (errno != EEXIST) return ErrnoError(errno, fmt::format("mkdir {}", dir));
    if (!isDir(dir)) return Errorf("mkdir {}: not a directory", dir);
  }
  return {};
}

Error MakeParentDirs(const std::string& path) { return MakeDirs(std::filesystem::path(path).parent_path().string()); }

// path_ is declared before part_, so it is already filled when the default name is built from it.
PartFile::PartFile(std::string path, std::string part, mode_t mode)
    : path_(std::move(path)), part_(part.empty() ? path_ + ".part" : std::move(part)), mode_(mode) {}

PartFile::~PartFile() {
  if (!done_) Discard();
}

Error PartFile::Open() {
  if (fd_ >= 0) return {};
  fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_);
  if (fd_ < 0) return ErrnoError(errno, fmt::format("open {}", part_));
  return {};
}

Error PartFile::Write(std::string_view data) {
  TRY(Open());
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, fmt::format("write {}", part_));
    }
    // write may take only part of the data: if 6 of 10 bytes went out, the loop goes on with the
    // other 4.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error PartFile::Commit() {
  if (fd_ >= 0) {
    int fd = fd_;
    // Cleared before close, so that Discard on the failure path does not close the same descriptor
    // again.
    fd_ = -1;
    if (::close(fd) != 0) {
      Error err = ErrnoError(errno, fmt::format("close {}", part_));
      Discard();
      return err;
    }
  }
  // Reached without an open descriptor too, when another program wrote the temporary file.
  if (::rename(part_.c_str(), path_.c_str()) != 0) {
    // The error is built before Discard, whose own system calls may overwrite errno.
    Error err = ErrnoError(errno, fmt::format("rename {}", path_));
    Discard();
    return err;
  }
  done_ = true;
  return {};
}

void PartFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ::unlink(part_.c_str());
  // Keeps the destructor from unlinking the name a second time.
  done_ = true;
}

}  // namespace base
