#pragma once
// The opt-in frame trace (key Trace=1): one line per frame event, for finding out what
// the gateway does with the traffic. With the trace off nothing is formatted: every
// caller checks Tracing() first, which costs one relaxed load.

#include <atomic>
#include <cstdint>
#include <string>

#include "links/client_socket.h"
#include "tables/arrays_vars.h"

// Where trace lines go: the platform's (debug events, or a file), or a test's.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Writes one line; never raises, a failure loses the line. Called from any thread.
  virtual void Line(const std::string& text) = 0;
};

namespace trace_detail {
extern std::atomic<bool> on;
}

// Whether the trace is on.
inline bool Tracing() { return trace_detail::on.load(std::memory_order_relaxed); }
// Turns the trace on or off (the configuration loader, from the key Trace).
void SetTracing(bool on);
// The sink in use: the one set, else the platform's.
TraceSink& GetTraceSink();
// Sets the sink (tests); null goes back to the platform's.
void SetTraceSink(TraceSink* sink);
// The platform's own sink.
TraceSink& PlatformTraceSink();

// The events; each formats and writes one line. Call them only when Tracing().

// A request frame (with its CRC) from serial `address`, routed to `entry`.
void TraceRequestRecognised(int address, int entry, const Bytes& frame);
// Serial bytes thrown away without forming a request.
void TraceSerialDiscarded(const Bytes& bytes);
// A request for `entry` dropped, and why.
void TraceRequestDropped(int entry, const std::string& why);
// A request for `entry` that never reached its device waits to go out again, and why.
void TraceRequestSentAgain(int entry, const std::string& why);
// A Modbus TCP request of `size` bytes of which `entry`'s link took only `taken`: the rest goes first.
void TraceRequestSentInPart(int entry, size_t taken, size_t size);
// A request handed to `entry`'s link as it went on the wire: a Modbus TCP request, or the RTU
// frame of an RTU link (which has no transaction identifier).
void TraceRequestSent(int entry, const Bytes& request);
// A reply of `entry`'s link as it came on the wire: the Modbus TCP frame itself, or on an RTU
// link the RTU frame it was made from (unit identifier, PDU, CRC).
Bytes WireForm(int entry, const Bytes& reply);
// A complete reply received on `entry`'s link.
void TraceReplyReceived(int entry, const Bytes& reply);
// A reply of `entry` not accepted, with the test it failed.
void TraceReplyRejected(int entry, const Bytes& reply, const std::string& why);
// The gateway's own exception reply written for `entry`'s request, its code and why.
void TraceGatewayException(int entry, uint8_t code, const std::string& why, const Bytes& frame);
// The RTU frame written to the serial line for `entry`'s reply.
void TraceReplyWritten(int entry, const Bytes& frame);
// `entry`'s link connected, disconnected, or reporting an error.
void TraceLinkOpened(const TClientSocket& socket);
void TraceLinkClosed(const TClientSocket& socket);
void TraceLinkError(const TClientSocket& socket, TErrorEvent kind, int code);
// `socket`'s connection attempt given up, and why.
void TraceLinkAttemptEnded(const TClientSocket& socket, const std::string& why);
// `socket`'s connection reset by the gateway, and why.
void TraceLinkReset(const TClientSocket& socket, const std::string& why);

// Bytes as upper-case hexadecimal pairs separated by blanks.
std::string HexBytes(const Bytes& bytes);
