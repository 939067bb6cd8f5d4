#pragma once
// The kit's building blocks, shared between its files and open to its tests: argument
// lists, escaping, time stamps, line wrapping and the font search.

#include <sys/types.h>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "media/media.h"

namespace media {

// The executable's file name of a tool: the bare name, with ".exe" on Windows.
std::string toolFileName(std::string_view name);
// The first candidate that exists and is not a folder: in exeDir, exeDir/ffmpeg,
// exeDir/ffmpeg/bin (exeDir may be empty), then on the search path; empty when none.
std::string findTool(std::string_view name, std::string_view exeDir, std::string_view searchPath);

// value held within low..high.
double clampF(double value, double low, double high);
std::vector<std::string> normalizeArgs(const std::string& in, const std::string& out, int width, int height,
                                       bool hasAudio, double duration, const ClipOpts& opts);
// The concat demuxer's list text: one "file '<path>'" line per clip.
std::string concatList(const std::vector<std::string>& clips);
// The mock clip's ffmpeg arguments; flat picks the single-colour fallback source.
std::vector<std::string> mockClipArgs(const std::string& out, int seconds, std::string_view color1,
                                      std::string_view color2, int freqHz, int width, int height, bool flat);

std::string srtTime(double seconds);
std::string assTime(double seconds);
bool isCJK(char32_t r);
std::vector<std::string> wrapLine(std::string_view text, int width);
std::string assEscape(std::string_view text);

// Escapes a path for an ffmpeg filter option value inside a filter graph (both levels).
std::string filterPath(std::string_view path);
std::vector<std::string> finishArgs(const std::string& in, const std::string& out, const std::string& assPath,
                                    const std::string& fontsDir, const std::map<std::string, std::string>& metadata);

struct FontCandidate {
  std::string_view File;
  std::string_view Family;
};
extern const std::vector<FontCandidate> kFontCandidates;
// A bare candidate file lies in %WINDIR%\Fonts; a path is used as it stands.
std::string fontSource(std::string_view file);
base::Error copyFile(const std::string& src, const std::string& dst);
// One pass of the font search over the candidates, without the once-only guard.
base::Result<Font> searchFont(const Kit& kit, std::span<const FontCandidate> candidates);

// The output's temporary sibling that ffmpeg writes before the rename: "x.mp4" -> "x.part.mp4".
std::string partPath(const std::string& out);
// Writes the file whole with mode 0644 through a temporary name, creating its folders.
base::Error writeFile(const std::string& abs, std::string_view bytes);

// One tool call in flight, its temporary files included: EndChildren waits for these.
// Refused() once the engine is ending (start nothing then).
class ToolCall {
 public:
  ToolCall();
  ~ToolCall();
  ToolCall(const ToolCall&) = delete;
  ToolCall& operator=(const ToolCall&) = delete;
  bool Refused() const { return refused_; }

 private:
  bool refused_;
};

// Runs ffmpeg (in dir when given) into tmp, its last argument, and renames tmp to out on
// success; a failed run leaves neither file behind. The output must be a whole video
// (Kit::WholeVideo) or the run fails.
base::Error runToFile(const Kit& kit, const base::Token& tok, const std::string& dir,
                      const std::vector<std::string>& args, const std::string& tmp, const std::string& out);

// Runs a tool of the kit (in dir when given) and waits; a failure reads
// "<tool>: <why>: <stderr tail>".
base::Error run(const Kit& kit, const base::Token& tok, const std::string& tool, const std::vector<std::string>& args);
base::Error runIn(const Kit& kit, const base::Token& tok, const std::string& dir, const std::string& tool,
                  const std::vector<std::string>& args);

// The last element of a tool path: the executable's file name.
std::string toolName(std::string_view path);

// What a child starts with: the executable, its argument and environment vectors, the
// descriptors that become its standard three (above 2, close-on-exec), and the working
// folder (null or empty: ours).
struct ChildSpec {
  const char* path;
  char* const* argv;
  char* const* envp;
  int in, out, err;
  const char* dir;
};
// Starts the child without copying the engine's address space: its own process group,
// killed when the starting thread ends, no signal blocked, SIGPIPE at its default, every
// other descriptor closed, the first the kernel ends when memory runs out. An exec that fails is reported ("fork/exec <path>: <why>", or
// "chdir/exec" with a working folder) and its child reaped.
base::Result<pid_t> startChild(const ChildSpec& spec);
// Children start as if close_range(2) failed, as on kernels before 5.9.
void FailCloseRangeForTesting(bool fail);

// Runs a tool to completion; stdout is captured only when out is given. The error is the
// bare underlying failure (exit status, start failure or the token's error).
struct RunResult {
  base::Error err;
  std::string stderrText;
  bool exited = false;  // the process ran and ended by itself, whatever its status
};
RunResult spawnWait(const base::Token& tok, const std::string& dir, const std::string& tool,
                    const std::vector<std::string>& args, std::string* out);

}  // namespace media
