// Arbitrary device replies through the reply conversion.
#include <cstddef>
#include <cstdint>

#include "frames/ostrel_obmen.h"

// The first four bytes set up the entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int index = data[0] % (kLastDevice + 1);
  Devs[index].TransId = data[1];
  Devs[index].AddrCom = data[2];
  Devs[index].AddrTcp = data[3] % 2 ? data[3] : 0;
  const Bytes reply(reinterpret_cast<const char*>(data + 4), size - 4);
  const Bytes frame = MakeRtuFrame(index, reply);
  // An empty frame passes; otherwise six header bytes go and two CRC bytes come, so 12 reply bytes
  // give 8.
  if (!frame.empty() && (frame.size() != reply.size() - 4 || !CheckCRC(frame))) __builtin_trap();
  return 0;
}
