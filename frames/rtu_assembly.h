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

// The bookkeeping of one byte buffer across receive notifications. The buffer may
// be emptied from outside (a test, a reopened port): the next Add notices it.
class RtuAssembly {
 public:
  // Appends `data` to `buffer` and returns the request frame (with its CRC) that now
  // ends it, emptying the buffer, or returns nothing and applies the buffer's limit.
  Bytes Add(Bytes& buffer, const Bytes& data);
  // Empties `buffer`, as at start.
  void Clear(Bytes& buffer);

 private:
  // Starts afresh from what `buffer` holds.
  void Resync(const Bytes& buffer);
  // A frame after the first byte that ends `buffer`: routable address, stated length,
  // CRC; where it begins, or kNoFrame.
  size_t Search(const Bytes& buffer) const;

  size_t size_ = 0;  // the buffer's size when Add last returned
  // The buffer as the original rule kept it: since the last frame, emptied whenever it
  // held more than 30 bytes. Kept apart, so that every frame that rule took is taken still.
  Bytes window_;
  uint16_t windowCrc_ = 0xFFFF;
  uint16_t wholeCrc_ = 0xFFFF;  // over the whole buffer, while that is no longer than a frame
  bool wholeKnown_ = true;
};
