#pragma once
// The process log: one process-wide logger to standard error. Every line starts with the
// local date and time; there are no levels. Components tag their lines ("[hub] ...").

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

void LogLine(std::string_view message);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// The seam through which tests capture the log: the sink gets each whole line without its
// time prefix. Passing an empty function restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view message)>;
LogSink SetLogSinkForTesting(LogSink sink);

}  // namespace base
