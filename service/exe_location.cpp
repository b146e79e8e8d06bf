/*
 * Splits the platform's executable path at its last separator, slash or backslash, unless a
 * replacement has been set. Directory and file name are replaced independently of each other.
 */
#include "service/exe_location.h"

namespace {
std::string overrideDirectory;
std::string overrideFileName;

std::string::size_type LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }
}  // namespace

std::string ExecutableDirectory() {
  if (!overrideDirectory.empty()) return overrideDirectory;
  const std::string path = PlatformExecutablePath();
  const auto cut = LastSeparator(path);
  // The separator stays on, so that a file name can be appended directly: "/opt/gw/app" gives
  // "/opt/gw/".
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string ExecutableFileName() {
  if (!overrideFileName.empty()) return overrideFileName;
  const std::string path = PlatformExecutablePath();
  const auto cut = LastSeparator(path);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void SetExecutableLocation(const std::string& directory, const std::string& fileName) {
  overrideDirectory = directory;
  // Adds a missing separator, but leaves an empty directory empty, since that means no
  // replacement.
  if (!overrideDirectory.empty() && overrideDirectory.back() != '/' && overrideDirectory.back() != '\\')
    overrideDirectory += '/';
  overrideFileName = fileName;
}
