#include "frames/ostrel_obmen.h"

#include <array>
#include <atomic>
#include <random>

#include "frames/rtu_assembly.h"
#include "frames/rtu_reply.h"
#include "service/hot_path.h"
#include "tables/date_time.h"
#include "watch/counters.h"
#include "watch/trace.h"

namespace {

// The RTU gap between frames is 3.5 characters of 11 bits; above 19200 baud a fixed 1750 us.
constexpr int kGapBits = 11 * 7;  // 3.5 characters, in half bits
constexpr int kFastBaudRate = 19200;
constexpr int kFastGapUs = 1750;
// USB serial adapters hand over what they received at their latency timer's ticks, 16 ms by
// default: a frame may arrive in pieces that far apart.
constexpr int kUsbAllowanceMs = 16;

// Request frames recognised on the serial line, any address; written on the serial
// notification's thread, read by the reply delivery.
std::atomic<uint32_t> lineRequests{0};

// The CRC register after eight shifts of each byte value, low bit first, polynomial 0xA001:
// one lookup a byte instead of eight shifts, the same results.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned n = 0; n < table.size(); ++n) {
    uint16_t crc = static_cast<uint16_t>(n);
    for (int bit = 0; bit < 8; ++bit) {
      const bool lsb = crc & 1;
      crc >>= 1;
      if (lsb) crc ^= 0xA001;
    }
    table[n] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// RtuBuffer's bookkeeping; used only by RtuReceived, on the serial notification's thread
RtuAssembly assembly;
// Whether the master is writing a request for a served address: published by the serial
// notification's thread after each notification, read by the reply delivery.
std::atomic<bool> lineReceiving{false};
// Broken frames the assembly had found when last looked at.
uint32_t brokenSeen = 0;

uint16_t CrcRegister(const Bytes& data) { return CrcUpdate(0xFFFF, data.data(), data.size()); }

}  // namespace

HOT_PATH uint16_t CrcUpdate(uint16_t crc, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF]);
  return crc;
}

HOT_PATH Bytes CRC16(const Bytes& data) {
  const uint16_t crc = CrcRegister(data);
  // the CRC goes out low byte first, unlike every other 16-bit Modbus field
  return Bytes{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

bool CheckCRC(const Bytes& frame) {
  if (frame.size() < 3) return false;
  const uint16_t crc = CrcRegister(frame.substr(0, frame.size() - 2));
  return static_cast<unsigned char>(frame[frame.size() - 2]) == (crc & 0xFF) &&
         static_cast<unsigned char>(frame[frame.size() - 1]) == (crc >> 8);
}

HOT_PATH Bytes MakeTcpFrame(const Bytes& frame, uint16_t transId) {
  Bytes out;
  out.reserve(frame.size() + 6);
  out.push_back(static_cast<char>(transId >> 8));
  out.push_back(static_cast<char>(transId & 0xFF));
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<char>((frame.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(frame.size() & 0xFF));
  out += frame;
  return out;
}

uint16_t FrameTransId(const Bytes& frame) {
  if (frame.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]));
}

int RtuSilenceMs(int baudRate) {
  const int gapUs = baudRate > kFastBaudRate || baudRate <= 0
                        ? kFastGapUs
                        : static_cast<int>((static_cast<int64_t>(kGapBits) * 1000000 / 2 + baudRate - 1) / baudRate);
  return (gapUs + 999) / 1000 + kUsbAllowanceMs;
}

uint32_t LastLineRequest() { return lineRequests.load(std::memory_order_acquire); }

namespace {
std::atomic<RequestListener*> requestListener{nullptr};
}

void SetRequestListener(RequestListener* listener) { requestListener.store(listener); }

HOT_PATH bool PutRequest(const Bytes& frame, int index) { return PutRequest(frame, index, LastLineRequest()); }

HOT_PATH bool PutRequest(const Bytes& frame, int index, uint32_t lineSeq) {
  return PutRequest(frame, index, lineSeq, Now());
}

HOT_PATH bool PutRequest(const Bytes& frame, int index, uint32_t lineSeq, double arrivedAt) {
  // the newer request is the one the master waits for: an unsent older one gives way to it
  // entries sharing a connection draw their identifiers from one count, that of the slot
  // carrying it: two requests on one connection never share one
  const int link = LinkOf(index);
  const bool shared = link != index;
  const uint16_t sharedId = shared ? Socket_DEV[link].Request.DrawId() : 0;
  // its age counts from its last byte: a request found only once later bytes came is that much older
  double replacedPlacedAt = 0;
  const bool replaced = Socket_DEV[index].Request.Put(
      arrivedAt, lineSeq,
      [&](uint16_t own) {
        const uint16_t id = shared ? sharedId : own;
        // TransId is stored under the slot's lock before the request becomes visible
        Devs[index].TransId.store(id, std::memory_order_relaxed);
        return MakeTcpFrame(frame, id);
      },
      &replacedPlacedAt);
  if (RequestListener* listener = requestListener.load()) listener->RequestPlaced();
  // a request no served entry takes is counted as such when it arrives, not again when it gives way
  if (replaced && IsServed(index)) {
    // one that had waited out Request_Timeout was dropped for that, whatever came after it
    const bool expired = RequestTimeout > 0 && arrivedAt > replacedPlacedAt + RequestTimeout * kMillisecond;
    (expired ? Traffic.droppedLinks : Traffic.droppedSerial).Add();
    if (Tracing())
      TraceRequestDropped(index, expired ? "it waited longer than Request_Timeout"
                                         : "a newer request took its place before it was sent");
  }
  return replaced;
}

namespace {
// Routes one recognised request frame (with its CRC) by its serial address.
HOT_PATH void RouteRequest(Bytes& frame, double arrivedAt) {
  // every frame on the line counts, whoever it is for: a reply still due for an earlier
  // one is no longer what the master waits for
  const uint32_t lineSeq = lineRequests.load(std::memory_order_relaxed) + 1;
  lineRequests.store(lineSeq, std::memory_order_release);
  const int address = static_cast<unsigned char>(frame[0]);
  int found = 0;
  for (int i = 1; i <= kLastDevice; ++i) {
    if (Devs[i].AddrCom == address) {
      found = i;
      break;
    }
  }
  Traffic.requests.Add();
  if (!IsServed(found)) Traffic.unserved.Add();
  if (Tracing()) TraceRequestRecognised(address, found, frame);
  frame.resize(frame.size() - 2);
  if (found != 0 && Devs[found].AddrTcp != 0) frame[0] = static_cast<char>(Devs[found].AddrTcp & 0xFF);
  PutRequest(frame, found, lineSeq, arrivedAt);
}

// A broken frame on the line is most likely a request of the master's that noise spoilt: the
// master has moved on, and what is still due for its last request is no longer written.
HOT_PATH void NoteBrokenFrames() {
  if (assembly.Broken() == brokenSeen) return;
  brokenSeen = assembly.Broken();
  lineRequests.store(lineRequests.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Counts what left the buffer without forming a frame: `before` bytes were there, `taken` left as frames.
HOT_PATH void CountDiscarded(size_t before, size_t taken) {
  if (before > taken + RtuBuffer.size()) Traffic.discarded.Add(before - taken - RtuBuffer.size());
}

// Traces what left the buffer without forming a frame: `held` was there before, `taken` left as frames.
void TraceDiscarded(const Bytes& held, size_t taken) {
  if (held.size() > taken + RtuBuffer.size())
    TraceSerialDiscarded(held.substr(0, held.size() - taken - RtuBuffer.size()));
}
}  // namespace

namespace {
// Routes `frame` and every further one the assembly completes after it, then counts and traces
// what left the buffer without forming one: `before` bytes were there, `held` as they were.
HOT_PATH void RouteAll(Bytes frame, const Bytes& held, size_t before) {
  size_t taken = 0;
  for (; !frame.empty(); frame = assembly.Next(RtuBuffer)) {
    taken += frame.size();
    // a broken frame before it on the line counts first
    NoteBrokenFrames();
    RouteRequest(frame, assembly.FrameArrivedAt());
  }
  CountDiscarded(before, taken);
  if (Tracing()) TraceDiscarded(held, taken);
  NoteBrokenFrames();
  lineReceiving.store(assembly.Receiving(RtuBuffer), std::memory_order_release);
}
}  // namespace

HOT_PATH void RtuReceived(const Bytes& data) {
  // only the trace needs the bytes as they were before the assembly took what it keeps
  const Bytes held = Tracing() ? RtuBuffer + data : Bytes();
  const size_t before = RtuBuffer.size() + data.size();
  RouteAll(assembly.Add(RtuBuffer, data, Now()), held, before);
}

HOT_PATH void RtuSilence() {
  const Bytes held = Tracing() ? RtuBuffer : Bytes();
  const size_t before = RtuBuffer.size();
  RouteAll(assembly.Silence(RtuBuffer), held, before);
}

bool LineReceiving() { return lineReceiving.load(std::memory_order_acquire); }

const char* ReplyRejection(int index, const Bytes& reply) {
  if (reply.size() < 7) return "shorter than 7 bytes";
  if (FrameTransId(reply) != Devs[index].TransId.load(std::memory_order_relaxed))
    return "its transaction identifier is not the last request's";
  const size_t length = (static_cast<size_t>(static_cast<unsigned char>(reply[4])) << 8) |
                        static_cast<unsigned char>(reply[5]);
  if (reply.size() != length + 6) return "its length field does not match its size";
  if (reply.size() == 7) return "it holds no PDU";
  // the PDU whole by the length its function code states, and an answer to the request in
  // flight: its function or that function's exception, what it must repeat of the request
  const TSocket_DEV& slot = Socket_DEV[index];
  if (slot.Awaiting && FrameTransId(reply) == slot.AwaitedId && slot.AwaitedFrame.size() > 2) {
    Bytes frame = reply.substr(6);
    frame[0] = slot.AwaitedFrame[0];  // the unit identifier a device puts in is not examined
    frame += CRC16(frame);
    size_t whole = 0;
    const char* why = nullptr;
    const RtuReplyState state = RtuReplyAt(frame, slot.AwaitedFrame, whole, why);
    if (state == RtuReplyState::Broken) return why;
    if (state == RtuReplyState::Incomplete || whole != frame.size())
      return "its PDU is not whole by the length its function code states";
  }
  return nullptr;
}

const char* ReplyOutOfTurn(int index, const Bytes& reply) {
  const TSocket_DEV& slot = Socket_DEV[index];
  if (!slot.Awaiting || FrameTransId(reply) != slot.AwaitedId) return "its request is no longer awaited";
  if (slot.AwaitedBroadcast) return "a broadcast is never answered";
  if (RequestTimeout > 0 && slot.ReplyAt > slot.SentAt + RequestTimeout * kMillisecond)
    return "it came after Request_Timeout";
  if (slot.AwaitedSeq != LastLineRequest()) return "a later request is on the serial line";
  return nullptr;
}

void ResetRtuBuffer() {
  // no notification runs meanwhile: the calling thread is the counter's one writer for now
  Traffic.discarded.Add(RtuBuffer.size());
  assembly.Clear(RtuBuffer);
  lineReceiving.store(false, std::memory_order_release);
}

HOT_PATH Bytes MakeRtuFrame(int index, const Bytes& reply) {
  if (ReplyRejection(index, reply)) return Bytes();
  // built in place, with room for the CRC: one allocation for the whole frame
  Bytes frame;
  frame.reserve(reply.size() - 6 + 2);
  frame.append(reply, 6);
  // every reply, an exception reply too, goes back under the address the master used
  const TSocket_DEV& slot = Socket_DEV[index];
  if (slot.Awaiting && FrameTransId(reply) == slot.AwaitedId && !slot.AwaitedFrame.empty())
    frame[0] = static_cast<char>(slot.AwaitedAddress);
  else if (index != 0 && Devs[index].AddrTcp != 0)
    frame[0] = static_cast<char>(Devs[index].AddrCom & 0xFF);
  const uint16_t crc = CrcRegister(frame);
  const char low[2] = {static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
  frame.append(low, 2);
  return frame;
}
