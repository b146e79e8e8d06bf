// The class name of an error, for the log of unhandled errors: demangled through the
// compiler's C++ ABI, which GCC and Clang share on Linux and with MinGW-w64.
#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "service/logs.h"

std::string ErrorClassName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && readable) ? readable : mangled;
  std::free(readable);
  return name;
}
