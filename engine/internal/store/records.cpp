/*
 * Truncates the system clock, which can jump backwards, to whole milliseconds.
 */
#include "store/records.h"

#include <chrono>

namespace store {

int64_t Now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace store
