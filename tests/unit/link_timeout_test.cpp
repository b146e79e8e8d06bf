// The socket settings by which a link finds a dead path, as the system reads them back.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <climits>

#include "platform/asio/link_timeout.h"

namespace {

struct TimeoutCase {
  int timeoutMs;
  int userTimeoutMs;  // TCP_USER_TIMEOUT read back
  int keepAlive;      // SO_KEEPALIVE
  int idle, interval, count;  // keep-alive probing, in seconds; only checked with keep-alive on
};

int Option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  getsockopt(fd, level, name, &value, &size);
  return value;
}

TEST(LinkTimeout, SettingsFollowTheTimeout) {
  const TimeoutCase cases[] = {
      {5000, 5000, 1, 2, 1, 3},   // the default: probes from 2 s, the link found dead by 5 s
      {700, 700, 1, 1, 1, 1},     // below a second: probing cannot start sooner than 1 s
      {1000, 1000, 1, 1, 1, 1},
      {60000, 60000, 1, 30, 1, 30},
      {INT_MAX, INT_MAX, 1, 32767, 1, 127},  // the largest values the system takes
      {0, 0, 0, 0, 0, 0},         // the system's own limits: nothing set
      {-5, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    asio::io_context io;
    LinkSocket socket(io);
    socket.open(asio::ip::tcp::v4());
    ApplyLinkTimeout(socket, c.timeoutMs);
    const int fd = socket.native_handle();
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeoutMs);
    EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE) != 0, c.keepAlive != 0);
    if (!c.keepAlive) continue;
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
  }
}

}  // namespace
