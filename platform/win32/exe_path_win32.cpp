/*
 * Finds the running program's full path, or gives an empty string on failure.
 */
#include <windows.h>

#include <string>

#include "service/exe_location.h"

std::string PlatformExecutablePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // truncated: a longer path (\\?\ prefixed), try with more room
    if (path.size() >= 32768) return std::string();
    // Sizes double from 260 to 33280; if even that is too small, the search ends.
    path.resize(path.size() * 2);
  }
}
