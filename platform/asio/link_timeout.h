#pragma once
// How a link socket finds a dead path: a limit on how long sent data may stay
// unacknowledged, and keep-alive probes on an idle link. Each system has its own.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

// A link socket: bound to the io_context's own executor type rather than the type-erased
// default, which saves an indirection in every completion.
using LinkSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Applies `timeoutMs` to the opened, not yet connected `socket`: the system gives up on the
// connection once sent data or keep-alive probes have gone unanswered for about that long.
// 0 or less leaves the system's own limits. A setting the system refuses is left as it was.
void ApplyLinkTimeout(LinkSocket& socket, int timeoutMs);
