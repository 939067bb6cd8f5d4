// Preloaded into the engine by its tests: flock(2) answers as on a file system that keeps
// no locks (some network ones do), so the start-up's way around it can be seen.

#include <sys/file.h>

#include <cerrno>

extern "C" int flock(int, int) {
  errno = ENOLCK;
  return -1;
}
