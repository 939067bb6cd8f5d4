#pragma once
// The process log: one process-wide logger to standard error. Every line starts with the
// local date and time; there are no levels. Components tag their lines ("[hub] ...").
//
// Logging never waits on the log's reader: a line is copied into a bounded buffer that one
// writer thread drains to standard error. When the buffer is full (a terminal paused, a
// pipe nobody reads) lines are dropped and counted, and once the log flows again a line
// says how many were lost. Neither call below allocates for a line of usual length, and
// neither throws, so both may run on an I/O thread, in a step, or in a handler of an
// allocation failure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

void LogLine(std::string_view message) noexcept;

namespace internal {
// A line that could not even be formatted counts as dropped.
void LogLost() noexcept;
}  // namespace internal

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) noexcept {
  try {
    fmt::basic_memory_buffer<char, 1024> buf;  // on the stack unless the line is longer
    fmt::format_to(std::back_inserter(buf), f, std::forward<A>(args)...);
    LogLine(std::string_view(buf.data(), buf.size()));
  } catch (...) {
    internal::LogLost();
  }
}

// Waits at most limit for the lines logged so far to be written; true when they were.
// For the end of the process, which would otherwise lose them.
bool FlushLog(std::chrono::milliseconds limit) noexcept;

// Lines dropped since the process started because the log could not keep up.
uint64_t LogDropped() noexcept;

// The seam through which tests capture the log: the sink gets each whole line without its
// time prefix, at once on the logging thread. Passing an empty function restores standard
// error. Returns the previous sink.
using LogSink = std::function<void(std::string_view message)>;
LogSink SetLogSinkForTesting(LogSink sink);

}  // namespace base
