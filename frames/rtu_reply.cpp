/*
 * Builds RTU frames from Modbus TCP requests and judges whether gathered bytes start with the
 * reply to such a frame. RtuReplyAt matches address and function code, has ReplyLength work out
 * the length from bytes and request, then applies the size limit, waits for that length and checks
 * the CRC last. No state is kept between calls, so a caller that has gathered more passes the
 * bytes again from the first. A wrong address, code, byte count or echo can be reported before the
 * whole reply has arrived.
 */
#include "frames/rtu_reply.h"

#include <algorithm>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_assembly.h"

namespace {
// One byte short of the full header: the unit identifier stays in front and becomes the RTU
// address.
constexpr size_t kTcpHeader = 6;
constexpr size_t kCrcSize = 2;
constexpr uint16_t kCrcStart = 0xFFFF;
constexpr uint8_t kExceptionBit = 0x80;
constexpr size_t kExceptionLength = 5;    // address, code, exception code, CRC
constexpr size_t kEchoLength = 8;         // 5, 6, 15, 16: address, code, 4 bytes echoed, CRC
constexpr size_t kStatusLength = 5;       // 7: address, code, status, CRC
constexpr size_t kEventCounterLength = 8; // 11: address, code, status, count, CRC
constexpr size_t kMaskWriteLength = 10;   // 22: the request echoed
constexpr size_t kShortestUnstated = 4;   // address, code, CRC
constexpr uint8_t kReadDeviceIdMei = 0x0E;
constexpr size_t kDeviceIdObjectsAt = 8;  // 43/14: address, code, MEI, 4 fields, object count

uint8_t At(const Bytes& bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }
uint16_t Word(const Bytes& bytes, size_t i) { return static_cast<uint16_t>((At(bytes, i) << 8) | At(bytes, i + 1)); }

// What the function code says of the reply's length so far.
enum class Stated { Pending, Length, None, Mismatch };

// The byte count a read reply must carry for `request`, or -1 when the request does not say.
int ExpectedCount(const Bytes& request, uint8_t code) {
  // The quantity sits at offsets 4 and 5, so a shorter request would have its CRC read as one.
  if (request.size() < 6 + kCrcSize) return -1;
  const int quantity = Word(request, 4);
  switch (code) {
    // Bits are packed eight to a byte, rounded up: 10 coils give (10 + 7) / 8 = 2.
    case 1: case 2: return (quantity + 7) / 8;
    case 3: case 4: return 2 * quantity;
    case 23: return request.size() >= 12 ? 2 * quantity : -1;
    default: return -1;
  }
}

Stated ReplyLength(const Bytes& bytes, const Bytes& request, size_t& length, const char*& why) {
  const uint8_t code = At(bytes, 1);
  auto counted = [&]() -> Stated {
    if (bytes.size() < 3) return Stated::Pending;
    const int expected = ExpectedCount(request, code);
    // An expected count of -1 skips this test, and the reply's own count is believed.
    if (expected >= 0 && At(bytes, 2) != expected) {
      why = "its byte count is not what the request asks for";
      return Stated::Mismatch;
    }
    length = 3 + At(bytes, 2) + kCrcSize;
    return Stated::Length;
  };
  // the first `n` bytes after the function code repeat the request's
  auto echo = [&](size_t n, size_t total) -> Stated {
    // Compares just the bytes that have arrived, so a wrong echo shows early; RtuReplyAt has
    // already made sure of the first two.
    const size_t have = std::min(bytes.size(), 2 + n);
    if (request.size() < 2 + n + kCrcSize || bytes.compare(2, have - 2, request, 2, have - 2) != 0) {
      why = "it does not repeat what the request names";
      return Stated::Mismatch;
    }
    length = total;
    return Stated::Length;
  };
  switch (code) {
    case 1: case 2: case 3: case 4: case 12: case 17: case 20: case 21: case 23:
      return counted();
    case 5: case 6: case 15: case 16:
      return echo(4, kEchoLength);
    case 7:
      length = kStatusLength;
      return Stated::Length;
    case 8:
      // diagnostics answer at the request's own length, under its sub-function
      return echo(2, request.size());
    case 11:
      length = kEventCounterLength;
      return Stated::Length;
    case 22:
      return echo(6, kMaskWriteLength);
    case 24:
      if (bytes.size() < 4) return Stated::Pending;
      length = 4 + Word(bytes, 2) + kCrcSize;
      return Stated::Length;
    case 43: {
      if (bytes.size() < 3) return Stated::Pending;
      if (At(bytes, 2) != kReadDeviceIdMei) return Stated::None;
      if (bytes.size() < kDeviceIdObjectsAt) return Stated::Pending;
      size_t at = kDeviceIdObjectsAt;
      // Each object is an id, a length byte and its value: one with a 5-byte value moves `at` from
      // 8 to 15, giving a reply of 17 bytes with its CRC.
      for (int object = 0; object < At(bytes, kDeviceIdObjectsAt - 1); ++object) {
        if (at + 1 >= bytes.size()) return Stated::Pending;
        at += 2 + At(bytes, at + 1);
        // Leaving with `at` beyond the limit makes RtuReplyAt answer Broken instead of waiting for
        // more objects.
        if (at > kLongestRtuFrame) break;
      }
      length = at + kCrcSize;
      return Stated::Length;
    }
    default:
      return Stated::None;
  }
}
}  // namespace

Bytes RtuRequestOf(const Bytes& tcpRequest) {
  if (tcpRequest.size() <= kTcpHeader) return Bytes();
  Bytes frame = tcpRequest.substr(kTcpHeader);
  return frame + CRC16(frame);
}

// `length` is the size of a reply only on Complete; otherwise it may hold a stated length not yet
// proven. `why` is set only on Broken.
RtuReplyState RtuReplyAt(const Bytes& bytes, const Bytes& request, size_t& length, const char*& why) {
  length = 0;
  why = nullptr;
  if (bytes.empty()) return RtuReplyState::Incomplete;
  if (request.size() < 2 + kCrcSize) {
    why = "no request awaits it";
    return RtuReplyState::Broken;
  }
  if (At(bytes, 0) != At(request, 0)) {
    why = "its address is not the request's";
    return RtuReplyState::Broken;
  }
  if (bytes.size() < 2) return RtuReplyState::Incomplete;
  Stated stated = Stated::Length;
  if (At(bytes, 1) == (At(request, 1) | kExceptionBit)) {
    length = kExceptionLength;
  } else if (At(bytes, 1) != At(request, 1)) {
    why = "its function code is not the request's";
    return RtuReplyState::Broken;
  } else {
    stated = ReplyLength(bytes, request, length, why);
  }
  switch (stated) {
    case Stated::Pending:
      return RtuReplyState::Incomplete;
    case Stated::Mismatch:
      return RtuReplyState::Broken;
    case Stated::None:
      // a code that states no length: the bytes so far, once they end in their CRC
      if (bytes.size() > kLongestRtuFrame) {
        why = "no reply ending in its CRC within 256 bytes";
        return RtuReplyState::Broken;
      }
      // A CRC run over a frame and its own CRC leaves zero.
      if (bytes.size() < kShortestUnstated || CrcUpdate(kCrcStart, bytes.data(), bytes.size()) != 0)
        return RtuReplyState::Incomplete;
      length = bytes.size();
      return RtuReplyState::Complete;
    case Stated::Length:
      break;
  }
  // Tested before waiting: function 24 with a count of 0xFFFF would otherwise ask for 65541 bytes.
  if (length > kLongestRtuFrame) {
    why = "the length its function code states is over 256 bytes";
    return RtuReplyState::Broken;
  }
  if (bytes.size() < length) return RtuReplyState::Incomplete;
  if (CrcUpdate(kCrcStart, bytes.data(), length) != 0) {
    why = "its CRC does not hold";
    return RtuReplyState::Broken;
  }
  return RtuReplyState::Complete;
}
