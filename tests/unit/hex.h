#pragma once
// Byte strings written and shown as hexadecimal pairs ("01 03 00 0A"), for readable test tables.

#include <string>

#include "tables/arrays_vars.h"

// "01 03 0A" as bytes; blanks between pairs are optional.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The bytes as upper-case pairs separated by one blank.
inline std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
