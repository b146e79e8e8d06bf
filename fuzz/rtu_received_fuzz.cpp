// Arbitrary serial bytes in arbitrary chunkings through the request path. Every
// request placed must be a CRC-valid frame that ends the bytes fed so far, and every
// frame the original rule would have taken must be taken, with the same bytes.
#include <cstddef>
#include <cstdint>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_assembly.h"
#include "tests/unit/original_rule.h"

namespace {

// Entry i serves serial address i on every third entry, claims it unserved on the
// others; the first input byte decides whether the default device is served.
void Configure(bool defaultServed) {
  ResetTables();
  for (int i = 1; i <= kLastDevice; ++i) {
    Devs[i].AddrCom = i % 3 == 0 ? 0 : i;
    Devs[i].AddrTcp = (i * 37) % 300 - 20;
    if (i % 3 == 1) Devs[i].IP = "127.0.0.1";
  }
  if (defaultServed) {
    Devs[0].IP = "127.0.0.1";
    Devs[0].AddrTcp = 1;
  }
  BuildRoutes();
  ResetRtuBuffer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Configure(data[0] & 1);
  OriginalRule original;
  Bytes stream;
  // after the first byte, the first byte of each piece says how long the piece is
  size_t pos = 1;
  while (pos < size) {
    const size_t length = data[pos] % 64;
    ++pos;
    const size_t take = length < size - pos ? length : size - pos;
    const Bytes piece(reinterpret_cast<const char*>(data + pos), take);
    pos += take;
    stream += piece;
    const Bytes expected = original.Add(piece);
    RtuReceived(piece);
    if (RtuBuffer.size() > kLongestRtuFrame) __builtin_trap();

    Bytes placed;
    for (int i = 0; i <= kLastDevice; ++i) {
      const Bytes request = Socket_DEV[i].Request.Take();
      if (request.empty()) continue;
      if (!placed.empty() || request.size() < 7 || static_cast<uint8_t>(request[1]) >= 250) __builtin_trap();
      placed = request;
    }
    if (placed.empty()) {
      if (!expected.empty()) __builtin_trap();
      continue;
    }
    // the frame as it arrived: the address (perhaps rewritten since), the PDU, the CRC
    const Bytes pdu = placed.substr(7);
    if (stream.size() < pdu.size() + 3) __builtin_trap();
    const Bytes arrived = stream.substr(stream.size() - pdu.size() - 3);
    if (!CheckCRC(arrived) || arrived.substr(1, pdu.size()) != pdu) __builtin_trap();
    if (!expected.empty() && expected.substr(1) != pdu) __builtin_trap();
    if (!RtuBuffer.empty()) __builtin_trap();
  }
  return 0;
}
