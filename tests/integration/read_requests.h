#pragma once
// The requests the serial-side tests send most: a read of one holding register and
// its answer, as RTU frames.

#include <cstdio>
#include <string>

#include "frames/ostrel_obmen.h"

namespace harness {

// Bytes as upper-case pairs, each followed by a blank: "01 03 ", for readable failures.
inline std::string Hex(const Bytes& bytes) {
  std::string text;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    text += buf;
  }
  return text;
}

inline Bytes Sealed(const Bytes& body) { return body + CRC16(body); }

// Read one holding register.
inline Bytes ReadRequest(int slave, int reg) {
  return Sealed(Bytes{static_cast<char>(slave), '\x03', static_cast<char>(reg >> 8), static_cast<char>(reg & 0xFF),
                      '\x00', '\x01'});
}

// The answer to ReadRequest: one register holding `value`.
inline Bytes ReadReply(int slave, int value) {
  return Sealed(Bytes{static_cast<char>(slave), '\x03', '\x02', static_cast<char>((value >> 8) & 0xFF),
                      static_cast<char>(value & 0xFF)});
}

}  // namespace harness
