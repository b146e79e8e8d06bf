#pragma once
// Loading the configuration file "ostrel.ini" into the device table and globals.

#include <cstdint>
#include <string>

// Reads "ostrel.ini" from the executable's directory; false when there is no
// such file. An error while reading is raised to the caller.
bool LoadIni();
// The same from an explicit path.
bool LoadIniFrom(const std::string& path);

// The integer conversion of configuration values: optional leading blanks and
// sign, then decimal (signed 32-bit) or hexadecimal after "$", "x", "X", "0x",
// "0X" (at most 8 significant digits, a 32-bit pattern); anything else gives `def`.
int32_t StrToIntDef(const std::string& text, int32_t def);
