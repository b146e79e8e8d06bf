#pragma once
// UTF-8, by its rules: reading one sequence strictly, and writing a code point.

#include <string>

// The code point of the UTF-8 sequence at text[at] and its length; 0 when the bytes there
// are no well-formed sequence (a stray or missing continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF).
std::string::size_type Utf8Sequence(const std::string& text, std::string::size_type at, unsigned long& code);
// Appends the UTF-8 bytes of code point `code` (at most U+10FFFF).
void AppendUtf8(std::string& out, unsigned long code);
