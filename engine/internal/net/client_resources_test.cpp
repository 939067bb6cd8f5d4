// A connect failure for want of descriptors is the process's own shortage, never a peer
// that is down.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "net/client.h"

namespace net {
namespace {

TEST(ClientResources, ConnectWithoutDescriptorsSaysSo) {
  Client c(ClientOptions{});
  const std::string url = "http://127.0.0.1:1/";  // nothing listens: refused when it can connect
  auto refused = c.Get({}, url);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(base::Is(refused.error(), base::ErrNoResources)) << refused.error().Message();

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  auto starved = c.Get({}, url);
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_FALSE(starved);
  EXPECT_TRUE(base::Is(starved.error(), base::ErrNoResources)) << starved.error().Message();
}

}  // namespace
}  // namespace net
