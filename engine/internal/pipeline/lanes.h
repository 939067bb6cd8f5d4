#pragma once
// Concurrency lanes: FIFO limiters for the engine's scarce work (episodes, writer calls,
// image and clip attempts, assemblies). A lane may have a parent that bounds it too; work
// run through a lane holds a slot in both. Lanes know nothing of runs or the store.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace pipeline {

// A lane's statistics as shown to users.
struct LaneStat {
  std::string Key;
  std::string Label;
  int64_t Limit = 0;
  int64_t Active = 0;
  int64_t Waiting = 0;
  int64_t Done = 0;
  int64_t Failed = 0;
  int64_t Max = 0;  // the parent's limit; 0 without parent
  bool Shared = false;
  bool operator==(const LaneStat&) const = default;
};

inline constexpr auto JsonFields(const LaneStat*) {
  using namespace base::json;
  using S = LaneStat;
  return std::tuple{Field("key", &S::Key),         Field("label", &S::Label), Field("limit", &S::Limit),
                    Field("active", &S::Active),   Field("waiting", &S::Waiting), Field("done", &S::Done),
                    Field("failed", &S::Failed),   Omit("max", &S::Max),      Omit("shared", &S::Shared)};
}

// The five lanes in their fixed order, with the default limits of desktop and per-user
// lanes and of the online edition's shared lanes (whose episode lane keeps 2).
struct LaneDefault {
  std::string_view Key;
  std::string_view Label;
  int64_t Limit;
  int64_t OnlineShared;
};
inline constexpr std::array<LaneDefault, 5> kLaneDefaults = {{
    {"episode", "孵化槽", 2, 2},
    {"llm", "编剧 LLM", 6, 12},
    {"image", "图像", 8, 12},
    {"video", "视频", 10, 16},
    {"ffmpeg", "合成", 2, 2},
}};

class Lane : public std::enable_shared_from_this<Lane> {
  struct Private {};

 public:
  // How a released slot is counted.
  enum class Outcome { kUncounted, kDone, kFailed };

  Lane(Private, std::string key, std::string label, int64_t limit, std::shared_ptr<Lane> parent);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  const std::string& Key() const { return key_; }
  const std::string& Label() const { return label_; }

  // Waits for a slot in arrival order. No error once the caller holds one; the token's
  // error when it fired first (a slot granted at that moment goes back, uncounted).
  // The slot goes back through release (pipeline/internal.h); Run pairs the two.
  base::Error Acquire(const base::Token& tok);

  // Values below 1 set 1. Raising admits waiters at once; lowering takes no slot away.
  void SetLimit(int64_t n);
  int64_t Limit() const;
  // The parent's limit, 0 without parent.
  int64_t Cap() const;

  // Runs work holding a slot here and in the parent. Returns the work's error, or the
  // acquisition's error without running it. Work that fails after tok fired counts as
  // neither done nor failed.
  base::Error Run(const base::Token& tok, const std::function<base::Error()>& work);

  // A lane with this key and label under this lane, limit max(1, min(Limit(), n)).
  std::shared_ptr<Lane> child(int64_t n);

  // Shown as shared by all users (the online edition's ffmpeg lane). Set before use.
  void MarkShared() { shared_ = true; }

  LaneStat Stat() const;

 private:
  struct waiter {
    std::condition_variable_any cv;
    bool granted = false;
  };
  void grantLocked();
  void releaseLocked(Outcome outcome);

  const std::string key_;
  const std::string label_;
  const std::shared_ptr<Lane> parent_;
  std::atomic<bool> shared_ = false;

  mutable std::mutex mu_;
  int64_t limit_;
  int64_t active_ = 0;  // includes slots granted to waiters that have not resumed yet
  std::list<waiter*> waiters_;
  int64_t done_ = 0;
  int64_t failed_ = 0;

  friend std::shared_ptr<Lane> NewLane(std::string key, std::string label, int64_t limit);
  friend void release(Lane& lane, Outcome outcome);
};

// A lane without parent; a limit below 1 becomes 1.
std::shared_ptr<Lane> NewLane(std::string key, std::string label, int64_t limit);

// The engine's five lanes, always handled in this order.
struct Lanes {
  std::shared_ptr<Lane> Episode;
  std::shared_ptr<Lane> LLM;
  std::shared_ptr<Lane> Image;
  std::shared_ptr<Lane> Video;
  std::shared_ptr<Lane> FFmpeg;

  std::array<std::shared_ptr<Lane>, 5> All() const { return {Episode, LLM, Image, Video, FFmpeg}; }
  // The lane with this key, or nullptr.
  std::shared_ptr<Lane> ByKey(std::string_view key) const;
  std::vector<LaneStat> Stats() const;
};

// The five lanes with the desktop and per-user default limits, without parents.
Lanes NewLanes();

// One online user's lanes: an episode lane of their own; llm, image and video lanes that
// are children of the shared ones with the per-user defaults; the shared ffmpeg lane itself.
Lanes userLanes(const Lanes& shared);

}  // namespace pipeline
