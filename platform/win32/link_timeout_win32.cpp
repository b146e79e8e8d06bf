#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>

#include "platform/asio/link_timeout.h"

namespace {
// The retransmission limit, options missing from MinGW's headers: TCP_MAXRTMS in
// milliseconds (Windows 10 1709 and later), TCP_MAXRT in whole seconds (every version).
constexpr int kMaxRetransmitMs = 14;
constexpr int kMaxRetransmitSeconds = 5;
// Windows sends 10 keep-alive probes before it gives up, a number it does not let us change.
constexpr unsigned long kKeepAliveProbes = 10;
}  // namespace

void ApplyLinkTimeout(LinkSocket& socket, int timeoutMs) {
  if (timeoutMs <= 0) return;
  const SOCKET s = socket.native_handle();
  // refused settings keep the system's own: the link still works, it only learns of a dead path later
  const DWORD ms = static_cast<DWORD>(timeoutMs);
  if (setsockopt(s, IPPROTO_TCP, kMaxRetransmitMs, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    const DWORD seconds = std::max<DWORD>(1, (ms + 999) / 1000);
    setsockopt(s, IPPROTO_TCP, kMaxRetransmitSeconds, reinterpret_cast<const char*>(&seconds), sizeof seconds);
  }
  // the first probe after half the time, the ten probes within the other half
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = std::max<unsigned long>(1, ms / 2);
  values.keepaliveinterval = std::max<unsigned long>(1, ms / 2 / kKeepAliveProbes);
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}
