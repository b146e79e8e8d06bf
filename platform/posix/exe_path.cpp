/*
 * Finds the running program's own path by reading the /proc/self/exe link, or returns an empty
 * string.
 */
#include <limits.h>
#include <unistd.h>

#include <string>

#include "service/exe_location.h"

std::string PlatformExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<size_t>(n));
}
