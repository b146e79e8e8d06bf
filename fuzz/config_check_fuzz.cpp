// Feeds arbitrary bytes to the configuration check as the text of "ostrel.ini". The
// port name is fixed empty first (the first occurrence of a key counts), so that no
// device is ever opened.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check/config_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string contents = "[other]\nCOM-Port=\n" + std::string(reinterpret_cast<const char*>(data), size);
  const CheckReport report = CheckConfiguration("ostrel.ini", contents, false);
  if (!report.portName.empty()) __builtin_trap();
  (void)ReportText(report);
  // JSON strings escape every control character: only the layout's line ends remain
  for (char c : ReportJson(report))
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') __builtin_trap();
  for (const CheckWarning& warning : report.warnings)
    if (warning.line < 0) __builtin_trap();
  return 0;
}
