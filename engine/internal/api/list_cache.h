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
#include <unordered_map>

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

  // For a Make only (one runs at a time): the text of the row under key made from `of`
  // (a kept encoding, by identity), kept from one making to the next, so that a list made
  // again after one project changed makes that project's row alone; make's text when key
  // has none from `of`, kept until `of` is gone.
  using MakeRow = std::function<base::Result<std::string>()>;
  base::Result<std::string_view> Row(const std::string& key, const std::shared_ptr<const void>& of,
                                     const MakeRow& make);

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

  struct KeptRow {
    const void* of = nullptr;
    std::weak_ptr<const void> alive;  // while it is, `of` names the same encoding
    std::string text;
  };
  std::unordered_map<std::string, KeptRow> rows_;  // only a Make touches it
  size_t rowsAtPrune_ = 0;
};

}  // namespace api
