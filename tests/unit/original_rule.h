#pragma once
// The request path's original rule, as a model to compare with: the buffer is tested
// whole after each notification and emptied when it holds more than 30 bytes.

#include "frames/ostrel_obmen.h"

class OriginalRule {
 public:
  // The frame (without its CRC) that this notification completes, or empty.
  Bytes Add(const Bytes& data) {
    buffer_ += data;
    Bytes frame;
    if (buffer_.size() > 4 && CheckCRC(buffer_)) {
      frame = buffer_.substr(0, buffer_.size() - 2);
      buffer_.clear();
    }
    if (buffer_.size() > 30) buffer_.clear();
    return frame;
  }

 private:
  Bytes buffer_;
};
