// Feeds arbitrary bytes to the configuration loader as the text of "ostrel.ini".

#include <cstddef>
#include <cstdint>
#include <string>

#include "tables/arrays_vars.h"
#include "tables/ini_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string contents(reinterpret_cast<const char*>(data), size);
  LoadIniText(contents);
  // whatever the file says, entry 0 never gets a serial address and no value outgrows the reader
  if (Devs[0].AddrCom != 0 || ComPortName.size() > 2047 || ParityLetter.size() > 2047) __builtin_trap();
  for (int i = kLastDevice + 1; i < kTableSize; ++i)
    if (!Devs[i].IP.empty() || Devs[i].AddrCom || Devs[i].AddrTcp || Devs[i].Port) __builtin_trap();
  (void)StrToIntDef(contents, 0);
  ResetTables();
  return 0;
}
