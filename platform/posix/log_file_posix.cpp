#include <unistd.h>

#include <cstdio>
#include <string>

#include "service/logs.h"

namespace {
// Keeps the newest lines of the open `file` (appending), up to half the cap.
bool KeepNewestLines(std::FILE* file, long size) {
  const long half = static_cast<long>(kLogFileCap / 2);
  std::string tail(static_cast<std::size_t>(half), '\0');
  if (std::fseek(file, size - half, SEEK_SET) != 0) return false;
  tail.resize(std::fread(tail.data(), 1, tail.size(), file));
  const std::string kept = LogTailKept(tail);
  // from reading to writing through a seek, as a stream opened for both needs
  if (::ftruncate(::fileno(file), 0) != 0 || std::fseek(file, 0, SEEK_SET) != 0) return false;
  return std::fwrite(kept.data(), 1, kept.size(), file) == kept.size();
}
}  // namespace

bool PlatformAppendToFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "a+b");
  if (!file) return false;
  bool written = std::fseek(file, 0, SEEK_END) == 0;
  const long size = written ? std::ftell(file) : -1;
  if (size >= 0 && static_cast<std::size_t>(size) + text.size() > kLogFileCap) written = KeepNewestLines(file, size);
  written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && written;
  return std::fclose(file) == 0 && written;
}
