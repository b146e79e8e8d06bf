#pragma once
// How a link socket finds a dead path: a limit on how long sent data may stay
// unacknowledged, and keep-alive probes on an idle link. Each system has its own.

#include <asio/ip/tcp.hpp>

// Applies `timeoutMs` to the opened, not yet connected `socket`: the system gives up on the
// connection once sent data or keep-alive probes have gone unanswered for about that long.
// 0 or less leaves the system's own limits. A setting the system refuses is left as it was.
void ApplyLinkTimeout(asio::ip::tcp::socket& socket, int timeoutMs);
