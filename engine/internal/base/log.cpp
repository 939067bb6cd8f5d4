#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {

namespace {
std::mutex& logMu() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void LogLine(std::string_view message) {
  std::lock_guard g(logMu());
  if (sink()) {
    sink()(message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink SetLogSinkForTesting(LogSink s) {
  std::lock_guard g(logMu());
  LogSink prev = std::move(sink());
  sink() = std::move(s);
  return prev;
}

}  // namespace base
