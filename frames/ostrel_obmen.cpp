#include "frames/ostrel_obmen.h"

#include <array>
#include <atomic>
#include <random>

#include "frames/rtu_assembly.h"
#include "service/hot_path.h"
#include "tables/date_time.h"
#include "watch/counters.h"
#include "watch/trace.h"

namespace {

constexpr uint32_t kTransIdCount = 250; // identifiers 0..249
constexpr uint32_t kTransIdSeed = 5489; // fixed: every run draws the same sequence

// std::mt19937's output is fixed by the standard, unlike the standard
// distributions, so the mapping onto 0..249 is done here by rejection.
std::mt19937 transIdEngine(kTransIdSeed);

// Identifiers drawn ahead, a batch at a time, in the order drawn: a request reads one byte
// here instead of the engine's 5 KB of state.
struct TransIdBatch {
  std::array<uint8_t, 64> ids{};
  std::size_t next = 64;  // ids.size(): nothing drawn yet
};
TransIdBatch transIds;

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

void ResetTransIdGenerator() {
  transIdEngine.seed(kTransIdSeed);
  transIds.next = transIds.ids.size();
}

namespace {
void DrawTransIds() {
  constexpr uint32_t kUsable = (0xFFFFFFFFu / kTransIdCount) * kTransIdCount;
  for (uint8_t& id : transIds.ids) {
    uint32_t x;
    do {
      x = static_cast<uint32_t>(transIdEngine());
    } while (x >= kUsable);
    id = static_cast<uint8_t>(x % kTransIdCount);
  }
  transIds.next = 0;
}
}  // namespace

HOT_PATH uint8_t DrawTransId() {
  if (transIds.next == transIds.ids.size()) DrawTransIds();
  return transIds.ids[transIds.next++];
}

HOT_PATH Bytes MakeTcpFrame(const Bytes& frame, uint8_t transId) {
  Bytes out;
  out.reserve(frame.size() + 6);
  out.push_back(0);
  out.push_back(static_cast<char>(transId));
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<char>(frame.size() & 0xFF));
  out += frame;
  return out;
}

namespace {
std::atomic<RequestListener*> requestListener{nullptr};
}

void SetRequestListener(RequestListener* listener) { requestListener.store(listener); }

HOT_PATH bool PutRequest(const Bytes& frame, int index) {
  // the newer request is the one the master waits for: an unsent older one gives way to it
  const bool replaced = Socket_DEV[index].Request.Put(Now(), [&] {
    const uint8_t v = DrawTransId();
    // TransId is stored under the slot's lock before the request becomes visible
    Devs[index].TransId.store(v, std::memory_order_relaxed);
    return MakeTcpFrame(frame, v);
  });
  if (RequestListener* listener = requestListener.load()) listener->RequestPlaced();
  if (replaced) {
    Traffic.droppedSerial.Add();
    if (Tracing()) TraceRequestDropped(index, "a newer request took its place before it was sent");
  }
  return replaced;
}

HOT_PATH void RtuReceived(const Bytes& data) {
  // only the trace needs the bytes as they were before the assembly took what it keeps
  const Bytes held = Tracing() ? RtuBuffer + data : Bytes();
  Bytes frame = assembly.Add(RtuBuffer, data);
  if (Tracing() && held.size() > frame.size() + RtuBuffer.size())
    TraceSerialDiscarded(held.substr(0, held.size() - frame.size() - RtuBuffer.size()));
  if (frame.empty()) return;
  const int address = static_cast<unsigned char>(frame[0]);
  int found = 0;
  for (int i = 1; i <= kLastDevice; ++i) {
    if (Devs[i].AddrCom == address) {
      found = i;
      break;
    }
  }
  Traffic.requests.Add();
  if (Tracing()) TraceRequestRecognised(address, found, frame);
  frame.resize(frame.size() - 2);
  if (found != 0 && Devs[found].AddrTcp != 0) frame[0] = static_cast<char>(Devs[found].AddrTcp & 0xFF);
  PutRequest(frame, found);
}

const char* ReplyRejection(int index, const Bytes& reply) {
  if (reply.size() < 7) return "shorter than 7 bytes";
  if (static_cast<unsigned char>(reply[1]) != Devs[index].TransId.load(std::memory_order_relaxed))
    return "its transaction identifier is not the last request's";
  if (reply.size() != static_cast<size_t>(static_cast<unsigned char>(reply[5])) + 6)
    return "its length field does not match its size";
  return nullptr;
}

void ResetRtuBuffer() { assembly.Clear(RtuBuffer); }

HOT_PATH Bytes MakeRtuFrame(int index, const Bytes& reply) {
  if (ReplyRejection(index, reply)) return Bytes();
  // built in place, with room for the CRC: one allocation for the whole frame
  Bytes frame;
  frame.reserve(reply.size() - 6 + 2);
  frame.append(reply, 6);
  if (index != 0 && Devs[index].AddrTcp != 0 && frame.size() > 3)
    frame[0] = static_cast<char>(Devs[index].AddrCom & 0xFF);
  const uint16_t crc = CrcRegister(frame);
  const char low[2] = {static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
  frame.append(low, 2);
  return frame;
}
