#pragma once
// Small file-system pieces written once: the system's text for an errno value, making a
// folder with its parents, and a file that takes its final name only when complete.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace base {

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int errnum);

// The process ran out of descriptors or memory (EMFILE, ENFILE, ENOMEM): nothing is wrong
// with what was asked or with whom it was asked of, and a later try may pass.
extern const ErrorId ErrNoResources;  // "系统资源不足（文件描述符或内存已耗尽）"
bool ResourceErrno(int errnum);
// True for ErrNoResources through any wraps. What a failure's text says is never looked
// at: a gateway's own "Cannot allocate memory" is no shortage of this machine.
bool OutOfResources(const Error& err);
// "<what>: <errno text>", carrying ErrNoResources when errnum is one of ResourceErrno's.
Error ErrnoError(int errnum, std::string_view what);
// err led by the words of ErrNoResources when OutOfResources says so (once), else err.
Error NoteResources(const Error& err);

// Creates dir and its missing parents with mode 0755; an existing folder is fine, a file in
// the way is "not a directory".
Error MakeDirs(const std::string& dir);
// Creates the folder that holds path.
Error MakeParentDirs(const std::string& path);

// Waits while a file exists at path, looking again every 20 ms; the token's error when it
// fires first. An empty path never waits. Black-box tests hold simulated work with it.
Error WaitWhileExists(const Token& tok, const std::string& path);

// A file written under a temporary name (path + ".part" unless given) that takes its final
// name only through Commit; on every other way out the temporary file is removed, so a
// reader never sees half a file under the final name. The writing may also be left to
// someone else (a tool told to write Part()).
class PartFile {
 public:
  explicit PartFile(std::string path, std::string part = {}, mode_t mode = 0666);
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Creates the temporary file, emptying one left over; once open, does nothing.
  Error Open();
  // Appends data, creating the file first when needed.
  Error Write(std::string_view data);
  // Closes the temporary file (a failed close loses data and is reported) and renames it
  // to the final name; on failure it is removed.
  Error Commit();
  // Closes and removes the temporary file, whatever state it is in.
  void Discard();

  const std::string& Part() const { return part_; }

 private:
  std::string path_, part_;
  mode_t mode_;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace base
