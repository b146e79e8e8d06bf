/*
 * Writes trace lines for the gateway's requests, replies and links. Each Trace function builds one
 * line of text and passes it through Write to the sink that GetTraceSink picks at that moment.
 * Request and reply lines name a device entry, while link lines name the whole connection. The
 * shared state is the on flag and the sink pointer, both atomic.
 */
#include "watch/trace.h"

#include "frames/ostrel_obmen.h"
#include "watch/counters.h"

namespace trace_detail {
// The Trace functions below don't test this flag and write whenever they are called, so the test
// has to come before the call.
std::atomic<bool> on{false};
}

namespace {

std::atomic<TraceSink*> sink{nullptr};

void Write(const std::string& text) { GetTraceSink().Line(text); }

// "Dev5 10.0.0.21:502"
std::string Link(int entry) {
  return EntryName(entry) + " " + Devs[entry].IP + ":" + std::to_string(Devs[entry].Port & 0xFFFF);
}

// "Dev5 10.0.0.21:502"; a connection several entries share: "Dev1+Dev2+Dev3 10.0.0.50:502"
std::string SocketLink(const TClientSocket& socket) {
  // Tag serves as the slot number here, so it must be a valid index into Devs.
  return ConnectionName(socket.Tag) + " " + socket.Host + ":" + std::to_string(socket.Port & 0xFFFF);
}

const char* ErrorKind(TErrorEvent kind) {
  // Without a default label, compilers can warn when a new kind is not handled; the return after
  // the switch covers values outside the enum.
  switch (kind) {
    case TErrorEvent::eeGeneral: return "general";
    case TErrorEvent::eeSend: return "send";
    case TErrorEvent::eeReceive: return "receive";
    case TErrorEvent::eeConnect: return "connect";
    case TErrorEvent::eeDisconnect: return "disconnect";
    case TErrorEvent::eeAccept: return "accept";
    case TErrorEvent::eeLookup: return "lookup";
  }
  return "unknown";
}

}  // namespace

void SetTracing(bool on) { trace_detail::on.store(on, std::memory_order_relaxed); }

TraceSink& GetTraceSink() {
  // Loaded once, so the null test and the dereference see the same pointer even if SetTraceSink
  // runs in between.
  TraceSink* set = sink.load();
  return set ? *set : PlatformTraceSink();
}

// Only the pointer is kept, and null brings back the platform sink. Another thread may still be
// inside the old sink's Line, so the old sink must outlive such calls.
void SetTraceSink(TraceSink* newSink) { sink.store(newSink); }

std::string HexBytes(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  // The unsigned type keeps byte >> 4 within 0 to 15 for bytes of 0x80 and up: 0xAF gives digits
  // 10 and 15, "AF".
  for (unsigned char byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

void TraceRequestRecognised(int address, int entry, const Bytes& frame) {
  Write("request from serial address " + std::to_string(address) + " for " + Link(entry) + ": " +
        HexBytes(frame));
}

void TraceSerialDiscarded(const Bytes& bytes) {
  Write("serial bytes discarded, no request among them (" + std::to_string(bytes.size()) +
        " bytes): " + HexBytes(bytes));
}

void TraceRequestDropped(int entry, const std::string& why) {
  Write("request for " + Link(entry) + " dropped: " + why);
}

void TraceRequestSentAgain(int entry, const std::string& why) {
  Write("request for " + Link(entry) + " goes out again: " + why);
}

void TraceRequestSentInPart(int entry, size_t taken, size_t size) {
  Write("request for " + Link(entry) + " sent in part: the link took " + std::to_string(taken) + " of its " +
        std::to_string(size) + " bytes, the rest goes first");
}

Bytes WireForm(int entry, const Bytes& reply) {
  // The first six bytes are cut off and a checksum over the rest is added, so an 11-byte reply
  // keeps its last five bytes plus the checksum. Below seven bytes nothing would be left to check,
  // so the reply is returned unchanged.
  if (!Devs[entry].Rtu || reply.size() < 7) return reply;
  const Bytes body = reply.substr(6);
  return body + CRC16(body);
}

void TraceRequestSent(int entry, const Bytes& request) {
  // RTU frames carry no transaction number, so this branch returns before FrameTransId reads one.
  if (Devs[entry].Rtu) {
    Write("request sent to " + Link(entry) + " as an RTU frame: " + HexBytes(request));
    return;
  }
  const int transId = FrameTransId(request);
  Write("request sent to " + Link(entry) + ", transaction " + std::to_string(transId) + ": " + HexBytes(request));
}

void TraceReplyReceived(int entry, const Bytes& reply) {
  Write("reply received from " + Link(entry) + ": " + HexBytes(reply));
}

void TraceReplyRejected(int entry, const Bytes& reply, const std::string& why) {
  Write("reply from " + Link(entry) + " rejected, " + why + ": " + HexBytes(reply));
}

void TraceReplyWritten(int entry, const Bytes& frame) {
  Write("reply of " + EntryName(entry) + " written to the serial line: " + HexBytes(frame));
}

void TraceGatewayException(int entry, uint8_t code, const std::string& why, const Bytes& frame) {
  static const char* digits = "0123456789ABCDEF";
  // Code 11 gives "0x0B": 11 >> 4 is 0 and 11 & 15 is 11.
  const std::string hex{'0', 'x', digits[code >> 4], digits[code & 15]};
  Write("gateway exception " + hex + " for " + Link(entry) + ", " + why + ": " + HexBytes(frame));
}

// The link functions take the socket, not an entry, because several entries can share it.
void TraceLinkOpened(const TClientSocket& socket) { Write("link " + SocketLink(socket) + " opened"); }

void TraceLinkClosed(const TClientSocket& socket) { Write("link " + SocketLink(socket) + " closed"); }

void TraceLinkAttemptEnded(const TClientSocket& socket, const std::string& why) {
  Write("link " + SocketLink(socket) + " attempt given up: " + why);
}

void TraceLinkReset(const TClientSocket& socket, const std::string& why) {
  Write("link " + SocketLink(socket) + " reset: " + why);
}

void TraceLinkError(const TClientSocket& socket, TErrorEvent kind, int code) {
  Write("link " + SocketLink(socket) + " error " + std::to_string(code) + " (" + ErrorKind(kind) + ")");
}
