/*
 * Reads and writes single UTF-8 sequences, keeping no state between calls: the lead byte gives the
 * length, and each continuation byte carries six bits of the code point.
 */
#include "service/utf8.h"

std::string::size_type Utf8Sequence(const std::string& text, std::string::size_type at, unsigned long& code) {
  // `at` must lie inside the text; it is not checked here.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::string::size_type length = 0;
  unsigned long least = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    // Stray continuation bytes, C0 and C1 (overlong by nature) and F5 upward begin no sequence.
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::string::size_type i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below the 0x800 a three-byte form must reach, so it is refused. `code`
  // has been overwritten even then.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void AppendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}
