// The built web front-end, embedded into the program at build time: a read-only table of
// files (path, bytes, content type) and the page shown when the front-end was not built.
// Serving rules (cache headers, single-page fallback) belong to the API, not here.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace webui {

struct File {
  std::string_view path;  // relative to the root, "/"-separated, e.g. "assets/index-3f2a.js"
  std::string_view body;
  std::string_view content_type;
  // The body compressed at build time, empty when the build had no such compressor or
  // compressing saved nothing.
  std::string_view gzip = {};
  std::string_view brotli = {};
  // The first 16 hexadecimal digits of the SHA-256 of body: the file's version, which
  // never changes within one build.
  std::string_view hash = {};
};

// A file tree sorted by path. Lookups never allocate and may run on any thread.
class Tree {
 public:
  constexpr explicit Tree(std::span<const File> files) : files_(files) {}

  std::span<const File> Files() const { return files_; }
  // The file of that name (no leading "/"), or nullptr.
  const File* Find(std::string_view name) const;
  // Whether the name is a folder of the tree; "" is the root.
  bool IsFolder(std::string_view name) const;
  // Whether the tree holds a front-end page at all.
  bool Built() const { return Find("index.html") != nullptr; }

 private:
  std::span<const File> files_;
};

// The front-end built into this executable (possibly empty when Node was missing).
const Tree& Embedded();

// Self-contained page for a build without the front-end.
std::string_view FallbackPage();

}  // namespace webui
