#pragma once
// Finding request frames in the serial byte stream: the bytes gathered in
// RtuBuffer between notifications, the addresses that reach a served entry, and
// the lengths that function codes state.

#include <cstddef>
#include <cstdint>

#include "tables/arrays_vars.h"

constexpr size_t kLongestRtuFrame = 256;  // also the most RtuBuffer keeps
constexpr size_t kNoFrame = static_cast<size_t>(-1);

// Marks which serial addresses reach a served entry; run at start once the
// configuration is loaded, before the serial port opens.
void BuildRoutes();
// True when a request with this serial address would be routed to a served entry.
bool Routable(uint8_t address);

// Length of the request frame that starts at `at` (address to CRC) as its function
// code states it, or 0 when the code states none or the byte giving it is not there.
size_t StatedLength(const Bytes& bytes, size_t at);

// Finding request frames in one byte buffer across receive notifications. The buffer is
// anchored while its first byte is known to begin a frame: at start, after a frame, and
// after the line went quiet. There a frame is taken as soon as it is complete: at the length
// its function code states, or, for a code that states none, when the whole buffer ends in
// its CRC. Once the anchored frame has failed, or bytes have been dropped from the front, a
// frame is looked for behind the other bytes only when the line has gone quiet after it, so
// that nothing is ever taken out of the middle of a frame still arriving. The buffer may be
// emptied from outside (a test, a reopened port): the next call notices it.
class RtuAssembly {
 public:
  // Appends `data` to `buffer` and returns the first request frame (with its CRC) that now
  // begins the buffer, taking it out; further ones come from Next. Nothing: an empty string.
  Bytes Add(Bytes& buffer, const Bytes& data);
  // The next request frame completed at the front of `buffer`, taken out, or nothing.
  Bytes Next(Bytes& buffer);
  // The line has gone quiet: returns the request frame that ends `buffer` behind other
  // bytes, if any, and empties the buffer, whose next byte then begins a frame.
  Bytes Silence(Bytes& buffer);
  // Empties `buffer`, as at start.
  void Clear(Bytes& buffer);

 private:
  // Starts afresh from what `buffer` holds: anchored only when it is empty.
  void Resync(const Bytes& buffer);
  // A frame after the first byte that ends `buffer`: routable address, stated length,
  // CRC; where it begins, or kNoFrame.
  size_t Search(const Bytes& buffer) const;

  size_t size_ = 0;       // the buffer's size when a call last returned
  bool anchored_ = true;  // the buffer's first byte begins a frame
};
