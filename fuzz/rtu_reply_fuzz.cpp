// Device bytes on an RTU-over-TCP connection against the request in flight.
//
// The first byte gives the request's length (its CRC is added), the rest are the device's
// bytes. What is taken as the reply must lie within the bytes, end in its CRC, carry the
// request's address and function (or its exception), and be no longer than an RTU frame; and
// the bytes arriving one at a time must never be refused on the way to a reply the whole
// bytes complete: the verdict on a prefix never contradicts the verdict on the whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_reply.h"

namespace {
void Check(bool condition) {
  if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t requestLength = data[0] % 16;
  if (size < 1 + requestLength) return 0;
  Bytes request(reinterpret_cast<const char*>(data + 1), requestLength);
  request += CRC16(request);
  const Bytes bytes(reinterpret_cast<const char*>(data + 1 + requestLength), size - 1 - requestLength);

  size_t length = 0;
  const char* why = nullptr;
  const RtuReplyState whole = RtuReplyAt(bytes, request, length, why);
  if (whole == RtuReplyState::Complete) {
    Check(length >= 4 && length <= bytes.size() && length <= 256);
    Check(CheckCRC(bytes.substr(0, length)));
    Check(bytes[0] == request[0]);
    Check(bytes[1] == request[1] || static_cast<uint8_t>(bytes[1]) == (static_cast<uint8_t>(request[1]) | 0x80));
  }
  if (whole == RtuReplyState::Broken) Check(why != nullptr);
  if (whole != RtuReplyState::Complete) return 0;
  for (size_t cut = 0; cut < length; ++cut) {
    size_t partLength = 0;
    const char* partWhy = nullptr;
    const RtuReplyState part = RtuReplyAt(bytes.substr(0, cut), request, partLength, partWhy);
    // a shorter reply may end in its CRC only where the function code states no length
    Check(part == RtuReplyState::Incomplete || (part == RtuReplyState::Complete && partLength <= cut));
  }
  return 0;
}
