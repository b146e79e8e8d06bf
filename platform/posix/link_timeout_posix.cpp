#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/asio/link_timeout.h"

namespace {
constexpr int kMaxKeepIdle = 32767;  // seconds, the largest TCP_KEEPIDLE Linux takes
constexpr int kMaxKeepCount = 127;   // the largest TCP_KEEPCNT
constexpr int kKeepInterval = 1;     // seconds between probes once the link is idle

void SetTcp(int fd, int option, int value) {
  // refused settings keep the system's own: the link still works, it only learns of a dead path later
  setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}
}  // namespace

void ApplyLinkTimeout(LinkSocket& socket, int timeoutMs) {
  if (timeoutMs <= 0) return;
  const int fd = socket.native_handle();
  // covers data in flight, and with keep-alive on also ends a link whose probes go
  // unanswered once this much time has passed since the last thing heard
  SetTcp(fd, TCP_USER_TIMEOUT, timeoutMs);
  const int seconds = std::max(1, timeoutMs / 1000);
  const int idle = std::clamp(seconds / 2, 1, kMaxKeepIdle);
  // the first probe after half the time, then one a second up to the limit
  SetTcp(fd, TCP_KEEPIDLE, idle);
  SetTcp(fd, TCP_KEEPINTVL, kKeepInterval);
  SetTcp(fd, TCP_KEEPCNT, std::clamp((seconds - idle + kKeepInterval - 1) / kKeepInterval, 1, kMaxKeepCount));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}
