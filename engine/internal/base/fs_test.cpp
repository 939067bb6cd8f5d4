/*
 * Checks the file helpers of base/fs.h against real files, mostly in a temporary folder made anew
 * for each test. Small helpers read, write and stat files without going through the code under
 * test, and expected modes are computed from the umask in force rather than fixed. Within a test
 * the steps build on one another: later cases use files and folders that earlier ones made. The
 * last test lowers a limit of the whole process, so it must put it back before other tests run.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/scope.h"
#include "testing/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so an empty result alone does not prove that the file
// exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the bytes can be read back as soon
// as this returns. Existing content is truncated.
void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Only the permission bits are kept, without the file type. If stat fails the expectation is
// recorded and the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

mode_t masked(mode_t mode) {
  // The umask can only be read by setting it, so it is 0 for a moment for the whole process; a
  // file made by another thread just then would get too wide a mode. With a mask of 022, 0666
  // becomes 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

TEST(Fs, ErrnoText) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "Permission denied");
}

// A shortage of descriptors or memory is told by identity alone, never by the words of a
// message; the note that says so leads the text once.
TEST(Fs, OutOfResources) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"identity", Error::Wrapped("GET http://x: Failed to connect to 127.0.0.1 port 80 after 0 ms", ErrNoResources), true},
      {"pipe", Wrap(ErrnoError(EMFILE, "pipe"), "ffprobe: {}"), true},
      {"system table", ErrnoError(ENFILE, "open x"), true},
      {"memory", ErrnoError(ENOMEM, "fork/exec ffmpeg"), true},
      {"gateway's words", Errorf("fal 生成失败: upstream: {}", ErrnoText(ENOMEM)), false},
      {"a tool's words", Wrap(Errorf("pipe: {}", ErrnoText(EMFILE)), "ffprobe: {}"), false},
      {"other errno", ErrnoError(ENOENT, "open x"), false},
      {"refused", New("GET http://x: Failed to connect to 127.0.0.1 port 80 after 0 ms: Couldn't connect to server"), false},
      {"disk full", Errorf("write x: {}", ErrnoText(ENOSPC)), false},
      {"none", Error(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutOfResources(c.err), c.want);
    Error noted = NoteResources(c.err);
    EXPECT_EQ(noted.ok(), c.err.ok());
    // The rest compares messages, which mean nothing for the case without an error.
    if (!c.err) continue;
    EXPECT_EQ(noted.Message().starts_with(ErrNoResources.Message()), c.want) << noted.Message();
    EXPECT_NE(noted.Message().find(c.err.Message()), std::string::npos);
    EXPECT_EQ(NoteResources(noted).Message(), noted.Message()) << "said once";
  }
}

TEST(Fs, WaitWhileExistsHoldsUntilTheFileGoesOrTheTokenFires) {
  testkit::TempDir dir;
  std::string hold = (dir.Path() / "hold").string();
  EXPECT_FALSE(WaitWhileExists({}, ""));
  EXPECT_FALSE(WaitWhileExists({}, hold)) << "no file, no wait";

  put(hold, "");
  // Canceled before the call, because nothing removes the file here and a live token would leave
  // the test waiting.
  CancelSource cs;
  cs.Cancel();
  EXPECT_TRUE(Is(WaitWhileExists(cs.token(), hold), ErrCanceled)) << "held until the token fired";

  // The removal may come before or after the waiter's first look; both orders must end without an
  // error.
  std::thread waiter([&] { EXPECT_FALSE(WaitWhileExists({}, hold)); });
  fs::remove(hold);
  waiter.join();
}

TEST(Fs, MakeDirs) {
  testkit::TempDir dir;
  put(dir.File("file"), "x");
  struct Case {
    std::string name, path, wantErr;  // path below the temp folder; empty wantErr: made
  };
  // Order matters: "again" repeats the path "nested" has just made. Both failing cases expect the
  // fault to name the file in the way, so "file/sub" is reported as "file".
  const Case cases[] = {
      {"nested", "a/b/c", ""},
      {"again", "a/b/c", ""},
      {"trailing slash", "d/e/", ""},
      {"file in the way", "file", "mkdir {}: not a directory"},
      {"file as a parent", "file/sub", "mkdir {}: not a directory"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(c.path);
    Error err = MakeDirs(path);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_TRUE(fs::is_directory(path)) << c.name;
    } else {
      EXPECT_EQ(err.Message(), fmt::format(fmt::runtime(c.wantErr), dir.File("file"))) << c.name;
    }
  }
  // Folders made on the way get the same mode as the last one.
  EXPECT_EQ(modeOf(dir.File("a")), masked(0755));
  EXPECT_EQ(modeOf(dir.File("a/b/c")), masked(0755));
  EXPECT_FALSE(MakeDirs(""));

  EXPECT_FALSE(MakeParentDirs(dir.File("p/q/out.mp4")));
  EXPECT_TRUE(fs::is_directory(dir.File("p/q")));
  EXPECT_FALSE(fs::exists(dir.File("p/q/out.mp4")));
  EXPECT_FALSE(MakeParentDirs("bare-name"));
}

TEST(Fs, PartFileTakesTheFinalNameOnlyOnCommit) {
  testkit::TempDir dir;
  const std::string out = dir.File("out.bin"), part = out + ".part";

  put(out, "old");
  {
    PartFile f(out);
    ASSERT_FALSE(f.Write("new "));
    ASSERT_FALSE(f.Write("bytes"));
    // Read while f is still open: written bytes must reach the part file without waiting for
    // Commit.
    EXPECT_EQ(readAll(part), "new bytes");
    EXPECT_EQ(readAll(out), "old");  // a reader still sees the whole old file
  }
  EXPECT_FALSE(fs::exists(part)) << "left behind when the scope ended";
  EXPECT_EQ(readAll(out), "old");

  // Longer than "fresh" on purpose: without truncation the result would be "freshle leftover,
  // longer".
  put(part, "a stale leftover, longer");
  {
    PartFile f(out);
    ASSERT_FALSE(f.Write("fresh"));
    ASSERT_FALSE(f.Commit());
  }
  EXPECT_EQ(readAll(out), "fresh");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(modeOf(out), masked(0666));

  // Written by someone else under the name it hands out, with a name and mode of its own.
  {
    PartFile f(out, dir.File("out.tmp-1"), 0644);
    put(f.Part(), "by a tool");
    ASSERT_FALSE(f.Commit());
  }
  EXPECT_EQ(readAll(out), "by a tool");
  EXPECT_FALSE(fs::exists(dir.File("out.tmp-1")));

  {
    PartFile f(dir.File("mode.bin"), {}, 0600);
    // Opened but never written, so Commit must still produce an empty file.
    ASSERT_FALSE(f.Open());
    ASSERT_FALSE(f.Commit());
  }
  EXPECT_EQ(modeOf(dir.File("mode.bin")), masked(0600));
  EXPECT_EQ(readAll(dir.File("mode.bin")), "");
}

TEST(Fs, PartFileFailures) {
  testkit::TempDir dir;
  // A folder with something in it stands where the file should go: the rename fails.
  const std::string out = dir.File("taken");
  ASSERT_FALSE(MakeDirs(out + "/inside"));
  {
    PartFile f(out);
    ASSERT_FALSE(f.Write("data"));
    Error err = f.Commit();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("rename " + out + ": ")) << err.Message();
  }
  // A failed Commit must not leave the part file behind either.
  EXPECT_FALSE(fs::exists(out + ".part"));
  EXPECT_TRUE(fs::is_directory(out + "/inside"));

  PartFile missing(dir.File("no/such/folder/file"));
  Error err = missing.Write("x");
  EXPECT_EQ(err.Message(), "open " + missing.Part() + ": No such file or directory");
  // After a failed write, Commit must report an error too rather than pass for success.
  EXPECT_TRUE(missing.Commit());
}

// Out of descriptors, the file cannot be opened: the failure says so by its tag, so that it
// is never taken for a fault of what was asked (a download blamed on its model).
TEST(Fs, PartFileOutOfDescriptorsIsAShortage) {
  testkit::TempDir dir;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> held;
  // Set up before the limit drops, so a failed assertion below still closes the descriptors and
  // restores the limit. Being declared after dir, it also runs before dir is destroyed.
  DEFER({
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  });
  struct rlimit low = old;
  // Only the soft limit changes; the hard one stays, so the old value can be set again without
  // privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  // Confirms that the loop ended for want of descriptors and not for another reason.
  ASSERT_EQ(errno, EMFILE);

  PartFile f(dir.File("clip.mp4"));
  Error err = f.Write("x");
  EXPECT_TRUE(OutOfResources(err)) << err.Message();
  EXPECT_EQ(err.Message(), "open " + f.Part() + ": " + ErrnoText(EMFILE));
}

}  // namespace
}  // namespace base
