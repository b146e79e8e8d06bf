// Arbitrary serial bytes in arbitrary chunkings through the request path.
#include <cstddef>
#include <cstdint>

#include "frames/ostrel_obmen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool configured = false;
  if (!configured) {
    configured = true;
    for (int i = 1; i <= kLastDevice; ++i) {
      Devs[i].AddrCom = i % 3 == 0 ? 0 : i;
      Devs[i].AddrTcp = (i * 37) % 300 - 20;
    }
  }
  // the first byte of each piece says how long the piece is
  size_t pos = 0;
  while (pos < size) {
    const size_t length = data[pos] % 40;
    ++pos;
    const size_t take = length < size - pos ? length : size - pos;
    RtuReceived(Bytes(reinterpret_cast<const char*>(data + pos), take));
    pos += take;
    if (RtuBuffer.size() > 30) __builtin_trap();
  }
  for (int i = 0; i <= kLastDevice; ++i) {
    const Bytes request = Socket_DEV[i].Request.Take();
    if (!request.empty() && (request.size() < 9 || static_cast<uint8_t>(request[1]) >= 250))
      __builtin_trap();
  }
  return 0;
}
