#pragma once
// The project list kept as encoded bytes, one list per owner, so that serving it is a write
// of bytes that already exist. A kept list serves while nothing it was made from changed:
// the store's project clock (every write that touches a project) and the engine's run clock
// (every run registered or ended) are where they were when it was made. The first request
// after a change makes the list again, once; requests that come meanwhile wait for it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace api {

class ListCache {
 public:
  struct Clocks {
    uint64_t store = 0;
    uint64_t runs = 0;
    // Made at these clocks or later, so at least as new as what a reader of `at` saw.
    bool Covers(const Clocks& at) const { return store >= at.store && runs >= at.runs; }
  };
  using Make = std::function<base::Result<std::string>()>;

  // The owner's list as of at (clocks read before the call): kept bytes that cover at, or
  // make's, which are then kept in place of older ones.
  base::Result<std::shared_ptr<const std::string>> Get(std::string_view owner, Clocks at, const Make& make);

 private:
  struct Kept {
    Clocks at;
    std::shared_ptr<const std::string> bytes;
  };

  std::shared_ptr<const std::string> findLocked(std::string_view owner, Clocks at) const;

  // One list is made at a time, outside the lock: a flood after a change makes it once.
  mutable std::mutex mu_;  // kept_ and making_
  std::condition_variable made_;
  bool making_ = false;
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace api
